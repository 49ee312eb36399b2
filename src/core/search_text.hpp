#pragma once
// Finding visitors by a part of a name, an e-mail address or a phone number, without letter
// case, in Russian and Latin alike on both engines. SQLite's lower() knows ASCII only, so
// every registration keeps a folded search text written by the server, and a search term
// is folded the same way: A–Z and А–Я to lower case, Ё and ё to е; a phone number keeps its
// digits (spaces, hyphens, brackets, plus signs and dots dropped). The database migration
// that filled the text for stored rows folds exactly so too.

#include <string>
#include <string_view>
#include <vector>

namespace evenko {

std::string foldForSearch(std::string_view s);

// The search text of one registration.
std::string participantSearchText(std::string_view first, std::string_view last,
                                  std::string_view sur, std::string_view email,
                                  std::string_view phone);

// The folded words of a search, each to be found somewhere in the text (a phone number
// typed with separators is one word of its digits). Empty for a blank search.
std::vector<std::string> searchWords(std::string_view query);

}  // namespace evenko
