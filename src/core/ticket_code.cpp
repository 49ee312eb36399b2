#include "core/ticket_code.hpp"

#include <cstdint>

#include "core/strings.hpp"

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
    char32_t c = str::decodeRune(typed, i);
    if (isSeparator(c)) continue;
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFF01 - 0x21;  // full-width ASCII
    if (const char latin = latinKeyOf(c)) c = static_cast<unsigned char>(latin);
    if (c >= U'a' && c <= U'z') c -= U'a' - U'A';
    str::appendRune(out, c);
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
