#pragma once
// Text helpers: UTF-8 checks and counting, trimming, case folding of ASCII.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace evenko::str {

bool validUtf8(std::string_view s);
// Whether s holds a C0 control character (U+0000..U+001F): text that is not text. A text
// that may span lines (a description) may hold tabs and line breaks.
enum class Lines { One, Many };
bool hasControlChar(std::string_view s, Lines lines = Lines::One);
// Number of code points; invalid bytes count one each.
std::size_t runeCount(std::string_view s);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string toValidUtf8(std::string_view s);
// Decodes one code point at s[i]; advances i. Invalid bytes give U+FFFD and advance by one.
char32_t decodeRune(std::string_view s, std::size_t& i);
void appendRune(std::string& out, char32_t r);
// Lower/upper case of ASCII and of Cyrillic letters (enough for the texts here).
std::string toLower(std::string_view s);
// The system's text for an errno value, starting in lower case ("no such file or directory").
std::string errnoText(int e);
std::string toUpper(std::string_view s);
std::string_view trimSpace(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char sep);
bool equalFoldAscii(std::string_view a, std::string_view b);
// Constant-time comparison of two secrets (time depends only on the lengths).
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace evenko::str
