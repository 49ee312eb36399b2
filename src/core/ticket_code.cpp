#include "core/ticket_code.hpp"

#include <cstdint>

namespace evenko {

namespace {

// The ЙЦУКЕН layout's letter keys, row by row, beside the Latin key in the same place.
struct Key {
  char32_t lower, upper;
  char latin;
};
constexpr Key kRussianKeys[] = {
    {U'ё', U'Ё', '`'}, {U'й', U'Й', 'q'}, {U'ц', U'Ц', 'w'}, {U'у', U'У', 'e'},
    {U'к', U'К', 'r'}, {U'е', U'Е', 't'}, {U'н', U'Н', 'y'}, {U'г', U'Г', 'u'},
    {U'ш', U'Ш', 'i'}, {U'щ', U'Щ', 'o'}, {U'з', U'З', 'p'}, {U'х', U'Х', '['},
    {U'ъ', U'Ъ', ']'}, {U'ф', U'Ф', 'a'}, {U'ы', U'Ы', 's'}, {U'в', U'В', 'd'},
    {U'а', U'А', 'f'}, {U'п', U'П', 'g'}, {U'р', U'Р', 'h'}, {U'о', U'О', 'j'},
    {U'л', U'Л', 'k'}, {U'д', U'Д', 'l'}, {U'ж', U'Ж', ';'}, {U'э', U'Э', '\''},
    {U'я', U'Я', 'z'}, {U'ч', U'Ч', 'x'}, {U'с', U'С', 'c'}, {U'м', U'М', 'v'},
    {U'и', U'И', 'b'}, {U'т', U'Т', 'n'}, {U'ь', U'Ь', 'm'}, {U'б', U'Б', ','},
    {U'ю', U'Ю', '.'},
};

// One UTF-8 sequence from s at i (advancing i); U+FFFD for a broken one.
char32_t nextChar(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cont >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isSeparator(char32_t c) {
  return c == U' ' || c == U'-' || c == U'\t' || c == U'\r' || c == U'\n' ||
         c == 0x00A0 /* no-break space */ || c == 0x2010 || c == 0x2011 || c == 0x2012 ||
         c == 0x2013 || c == 0x2014 || c == 0x2212 /* minus */ || c == 0x3000 ||
         c == 0xFF0D /* full-width hyphen */;
}

}  // namespace

char latinKeyOf(char32_t c) {
  for (const Key& k : kRussianKeys) {
    if (c == k.lower || c == k.upper) return k.latin;
  }
  return 0;
}

std::string normalizeTicketCode(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  for (std::size_t i = 0; i < typed.size();) {
    char32_t c = nextChar(typed, i);
    if (isSeparator(c)) continue;
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFF01 - 0x21;  // full-width ASCII
    if (const char latin = latinKeyOf(c)) c = static_cast<unsigned char>(latin);
    if (c >= U'a' && c <= U'z') c -= U'a' - U'A';
    appendUtf8(out, c);
  }
  return out;
}

std::string groupTicketCode(std::string_view code) {
  std::string out;
  // The present form: a letter or digit, the event in three digits or more, ten random
  // digits (read as four and six).
  const std::size_t n = code.size();
  if (n >= 14) {
    const std::size_t cuts[] = {1, n - 10, n - 6, n};
    std::size_t from = 0;
    for (std::size_t to : cuts) {
      if (from) out += ' ';
      out.append(code.substr(from, to - from));
      from = to;
    }
    return out;
  }
  for (std::size_t i = 0; i < n; i += 4) {
    if (i) out += ' ';
    out.append(code.substr(i, 4));
  }
  return out;
}

}  // namespace evenko
