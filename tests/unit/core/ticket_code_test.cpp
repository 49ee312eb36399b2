#include <gtest/gtest.h>

#include <string>

#include "core/ticket_code.hpp"

namespace evenko {
namespace {

// Every letter key of the Russian ЙЦУКЕН layout, row by row, beside what the same key types
// on the US layout.
TEST(TicketCode, EveryRussianLetterKeyMapsToItsLatinKey) {
  const std::u32string rows[] = {U"ёйцукенгшщзхъ", U"фывапролджэ", U"ячсмитьбю"};
  const std::string latin[] = {"`qwertyuiop[]", "asdfghjkl;'", "zxcvbnm,."};
  for (int r = 0; r < 3; ++r) {
    ASSERT_EQ(rows[r].size(), latin[r].size());
    for (std::size_t i = 0; i < rows[r].size(); ++i) {
      const char32_t lower = rows[r][i];
      const char32_t upper = lower == U'ё' ? U'Ё' : lower - 0x20;
      EXPECT_EQ(latin[r][i], latinKeyOf(lower)) << r << ":" << i;
      EXPECT_EQ(latin[r][i], latinKeyOf(upper)) << r << ":" << i;
    }
  }
  for (char32_t other : {U'a', U'0', U'і', U'ў', U'€'}) EXPECT_EQ(0, latinKeyOf(other));
}

TEST(TicketCode, WhatScannersAndPeopleTypeComesBackToTheStoredCode) {
  const struct {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"O0010847575721", "O0010847575721"},
      {"Щ0010847575721", "O0010847575721"},    // Russian layout
      {"щ0010847575721", "O0010847575721"},    // Russian layout, lower case
      {"o0010847575721", "O0010847575721"},    // Caps Lock
      {"O 001 0847 575721", "O0010847575721"},  // grouped, as printed
      {"  O-001-0847-575721\r\n", "O0010847575721"},
      {"Ｏ００１０８４７５７５７２１", "O0010847575721"},  // full width
      {"O\u00a0001\u20110847", "O0010847"},  // no-break space and hyphen
      {"Ф0050000000001", "A0050000000001"},
      {"03000012345678", "03000012345678"},  // a code of digits only
      {"O001#0847", "O001#0847"},            // anything else stays, and matches nothing
      {"Ж001", ";001"},
      {"", ""},
      {"\xff" "1", "\xef\xbf\xbd" "1"},       // broken UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(c.stored, normalizeTicketCode(c.typed)) << c.typed;
}

TEST(TicketCode, CodesAreGroupedForReading) {
  EXPECT_EQ("O 001 0240 692008", groupTicketCode("O0010240692008"));
  EXPECT_EQ("O 1234 0240 692008", groupTicketCode("O12340240692008"));
  EXPECT_EQ("V001 1234", groupTicketCode("V0011234"));
  EXPECT_EQ(normalizeTicketCode(groupTicketCode("O0010240692008")), "O0010240692008");
}

}  // namespace
}  // namespace evenko
