/*
 * Handles UTF-8 text held in byte strings. The checking, counting, repairing and case-changing
 * functions walk the text by calling decodeRune until the index reaches the end, and those that
 * build new text hand the code points to appendRune. A bad byte moves the index by one, so these
 * loops always end. The remaining helpers work on bytes; trimSpace and split return views into the
 * caller's text, which has to outlive them.
 */
#include "core/strings.hpp"

#include <cctype>
#include <cstring>

#include <openssl/crypto.h>

namespace evenko::str {

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Needs i < s.size(), since the lead byte is read unchecked. The lead byte gives the number n of
// continuation bytes and the top bits; each continuation byte adds six more. For D0 96: 0xD0 &
// 0x1F = 0x10, shifted by six is 0x400, and 0x16 makes 0x416.
char32_t decodeRune(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n;
  char32_t r;
  if ((c & 0xE0) == 0xC0) {
    n = 1;
    r = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2;
    r = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3;
    r = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // i + n is the index of the last continuation byte. A sequence cut off by the end of the text
  // gives up its lead byte only; the bytes after it are then decoded on their own.
  if (i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point that needs n continuation bytes, indexed by n. It refuses overlong forms:
  // C0 80 decodes to 0, which is below 0x80.
  static const char32_t minFor[] = {0, 0x80, 0x800, 0x10000};
  if (r < minFor[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool hasControlChar(std::string_view s, Lines lines) {
  for (unsigned char c : s) {
    // Bytes of multi-byte sequences are 0x80 or more, so a plain byte scan cannot mistake them for
    // control characters.
    if (c >= 0x20) continue;
    if (lines == Lines::Many && (c == '\t' || c == '\n' || c == '\r')) continue;
    return true;
  }
  return false;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t before = i;
    char32_t r = decodeRune(s, i);
    // U+FFFD may also stand in the text itself; only its own three-byte encoding tells it from a
    // decoding failure, which advances by one.
    if (r == 0xFFFD && !(i - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) decodeRune(s, i);
  return n;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) appendRune(out, decodeRune(s, i));
  return out;
}

static char32_t lowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  // The two Cyrillic blocks lie at different distances from their lower case: 0x410 goes to 0x430,
  // but 0x401 to 0x451.
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;  // А-Я
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;  // Ѐ-Џ (Ё)
  return r;
}

static char32_t upperRune(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - 32;
  if (r >= 0x430 && r <= 0x44F) return r - 0x20;
  if (r >= 0x450 && r <= 0x45F) return r - 0x50;
  return r;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) appendRune(out, lowerRune(decodeRune(s, i)));
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) appendRune(out, upperRune(decodeRune(s, i)));
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Gives one piece more than there are separators, empty ones included: "a,,b" gives three, and an
// empty text one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, which must not reach the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace evenko::str
