#include "core/random.hpp"

#include <gtest/gtest.h>

#include <array>

#include "core/json.hpp"
#include "core/strings.hpp"

namespace evenko {
namespace {

TEST(Random, BelowStaysInRangeAndUuidHasVersionBits) {
  for (int i = 0; i < 1000; ++i) EXPECT_LT(random::below(7), 7u);
  auto u = random::uuid4();
  EXPECT_EQ(0x40, u[6] & 0xf0);
  EXPECT_EQ(0x80, u[8] & 0xc0);
  EXPECT_EQ(36u, random::uuidText(u).size());
  EXPECT_EQ(64u, random::hex(32).size());
}

TEST(Random, DigitsAreDecimalAndEvenlySpread) {
  std::array<int, 10> counts{};
  // 19 is past one draw of 18 digits, so both the chunking and the tail are exercised.
  for (int i = 0; i < 1000; ++i) {
    std::string d = random::digits(19);
    ASSERT_EQ(19u, d.size());
    for (char c : d) {
      ASSERT_TRUE(c >= '0' && c <= '9') << d;
      ++counts[c - '0'];
    }
  }
  // 19,000 digits: 1,900 expected per value, standard deviation about 41, so these
  // bounds (six deviations) catch a missing or stuck digit, not a fine bias.
  for (int v = 0; v < 10; ++v) {
    EXPECT_GT(counts[v], 1650) << v;
    EXPECT_LT(counts[v], 2150) << v;
  }
  EXPECT_EQ("", random::digits(0));
}

TEST(Json, EscapesHtmlCharactersAndInvalidUtf8) {
  boost::json::object o;
  o["b"] = "<a&b>";
  o["a"] = "bad\xff";
  EXPECT_EQ(R"({"b":"\u003ca\u0026b\u003e","a":"bad\ufffd"})", json::encode(o));
}

TEST(Json, DecodeErrorsCarryDecoderKinds) {
  EXPECT_TRUE(json::decode("").error().is(ErrEOF));
  EXPECT_TRUE(json::decode("{\"a\":").error().is(ErrUnexpectedEOF));
  EXPECT_TRUE(json::decode("{x}").error().is(ErrJSONSyntax));
  EXPECT_TRUE(json::decodeObject("[1]").error().is(ErrJSONType));
  auto o = json::decodeObject(R"({"n":"x"})");
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(json::getInt(*o, "n").error().is(ErrJSONType));
}

TEST(Strings, Utf8AndCase) {
  EXPECT_TRUE(str::validUtf8("Привет"));
  EXPECT_FALSE(str::validUtf8("\xc3\x28"));
  EXPECT_EQ(6u, str::runeCount("Привет"));
  EXPECT_EQ("привет ёж", str::toLower("ПРИВЕТ ЁЖ"));
  EXPECT_TRUE(str::constantTimeEqual("token", "token"));
  EXPECT_FALSE(str::constantTimeEqual("token", "tokem"));
  EXPECT_FALSE(str::constantTimeEqual("token", "token2"));
}

}  // namespace
}  // namespace evenko
