/*
 * Checks base64 against known pairs, all 256 byte values and malformed texts.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace evenko::base64 {
namespace {

TEST(Base64, RoundTripsWithPaddingAndRefusesBrokenText) {
  // The last input gives its length because a zero byte would end a plain literal.
  const std::pair<std::string, std::string> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& [raw, text] : known) {
    EXPECT_EQ(text, encode(raw));
    EXPECT_EQ(raw, decode(text).value_or("<none>"));
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(all, decode(encode(all)));
  // Missing, excess or misplaced padding, and a character outside the alphabet.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zm=v"}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace evenko::base64
