/*
 * Checks the two sides of text search against each other: how stored text is folded, and how a
 * query is split into words folded the same way. Both must agree, or a stored name would not match
 * its own query.
 */
#include <gtest/gtest.h>

#include "core/search_text.hpp"

namespace evenko {
namespace {

TEST(SearchText, FoldsRussianAndLatinAlike) {
  EXPECT_EQ("абвгдежзийклмнопрстуфхцчшщъыьэюяе", foldForSearch("АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯЁ"));
  EXPECT_EQ("абвгдежзийклмнопрстуфхцчшщъыьэюяе", foldForSearch("абвгдежзийклмнопрстуфхцчшщъыьэюяё"));
  EXPECT_EQ("abcxyz 09 @._-", foldForSearch("ABCxyz 09 @._-"));
  EXPECT_EQ("ünal žižek ω", foldForSearch("ünal žižek ω"));  // other letters stay
  EXPECT_EQ("ольга ли  olga@x.org 79161234567",
            participantSearchText("Ольга", "Ли", "", "Olga@X.org", "+7 (916) 123-45-67"));
}

// A query of digits and phone punctuation becomes one run of digits; a letter, as in "Ли 45",
// makes it separate words.
TEST(SearchText, AQueryIsWordsOrOnePhoneNumber) {
  const struct {
    const char* query;
    std::vector<std::string> words;
  } cases[] = {
      {"ПЕТРОВ", {"петров"}},
      {"  Иван   Петров ", {"иван", "петров"}},
      {"olga@X", {"olga@x"}},
      {"+7 (916) 123-45", {"791612345"}},
      {"45-67", {"4567"}},
      {"Ли 45", {"ли", "45"}},
      {"   ", {}},
      {"50%_", {"50%_"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.words, searchWords(c.query)) << c.query;
}

}  // namespace
}  // namespace evenko
