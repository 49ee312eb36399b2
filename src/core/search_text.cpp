/*
 * Builds the folded text stored for a registration and the words looked up in it. Both sides pass
 * through foldForSearch and phoneDigits, so a change to either function also calls for refolding
 * the stored texts.
 */
#include "core/search_text.hpp"

namespace evenko {

namespace {

bool isPhoneSeparator(char c) {
  return c == ' ' || c == '-' || c == '(' || c == ')' || c == '+' || c == '.';
}

// Drops separators and keeps all else: "+1 (23) 4.5" gives 12345.
std::string phoneDigits(std::string_view phone) {
  std::string out;
  for (char c : phone) {
    if (!isPhoneSeparator(c)) out += c;
  }
  return out;
}

}  // namespace

std::string foldForSearch(std::string_view s) {
  std::string out;
  // Enough for the whole result, since each replacement is as long as what it replaces.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      continue;
    }
    // Cyrillic capitals: А–П are D0 90–9F, Р–Я are D0 A0–AF; Ё is D0 81, ё is D1 91.
    if ((c == 0xD0 || c == 0xD1) && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (c == 0xD0 && d >= 0x90 && d <= 0x9F) {  // А–П → а–п (D0 B0–BF)
        out += static_cast<char>(0xD0);
        out += static_cast<char>(d + 0x20);
        ++i;
        continue;
      }
      if (c == 0xD0 && d >= 0xA0 && d <= 0xAF) {  // Р–Я → р–я (D1 80–8F)
        out += static_cast<char>(0xD1);
        // The lower-case letters cross into the next lead byte: Р is D0 A0 and р is D1 80.
        out += static_cast<char>(d - 0x20);
        ++i;
        continue;
      }
      if ((c == 0xD0 && d == 0x81) || (c == 0xD1 && d == 0x91)) {  // Ё, ё → е
        out += static_cast<char>(0xD0);
        out += static_cast<char>(0xB5);
        ++i;
        continue;
      }
    }
    // Other bytes pass unchanged, among them lower-case Cyrillic and other scripts.
    out += static_cast<char>(c);
  }
  return out;
}

std::string participantSearchText(std::string_view first, std::string_view last,
                                  std::string_view sur, std::string_view email,
                                  std::string_view phone) {
  std::string out;
  for (std::string_view part : {first, last, sur, email}) {
    out += foldForSearch(part);
    // Search words hold no space, so a match cannot run from one field into the next.
    out += ' ';
  }
  out += phoneDigits(phone);
  return out;
}

std::vector<std::string> searchWords(std::string_view query) {
  // A query of digits and phone separators only is one phone number.
  bool digit = false, phoneLike = true;
  for (char c : query) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (!isPhoneSeparator(c) && c != '\t') {
      phoneLike = false;
    }
  }
  // "8-900" becomes the one word 8900; a lone hyphen has no digit and is searched as an ordinary
  // word.
  if (digit && phoneLike) return {phoneDigits(query)};
  std::vector<std::string> out;
  std::string word;
  for (char c : query) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) out.push_back(foldForSearch(word));
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no blank after it to push it out.
  if (!word.empty()) out.push_back(foldForSearch(word));
  return out;
}

}  // namespace evenko
