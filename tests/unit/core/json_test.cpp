#include "core/json.hpp"
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace evenko::json {
namespace {

// Numbers a client may send where an integer is expected: a whole number is taken in
// any notation; a fraction or anything beyond int64 is a type error, never a wrapped or
// clamped value.
TEST(Json, GetIntTakesWholeNumbersWithinInt64Only) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"30", 30},
      {"30.0", 30},
      {"1e2", 100},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775808.0", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
      {"4.5e54", std::nullopt},
      {"-1e30", std::nullopt},
      {"1e400", std::nullopt},
      {"34.5", std::nullopt},
  };
  for (const Case& c : cases) {
    auto obj = decodeObject(std::string("{\"age\":") + c.text + "}");
    ASSERT_TRUE(obj) << c.text;
    auto got = getInt(*obj, "age");
    if (c.want) {
      EXPECT_EQ(*c.want, got.value_or(-1)) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text << " read as " << *got;
      EXPECT_TRUE(got.error().is(ErrJSONType)) << c.text;
    }
  }
}

// What encode writes is JSON, whatever number the decoder produced.
TEST(Json, EncodesEveryDoubleAsJson) {
  const std::pair<double, const char*> cases[] = {
      {100.0, "100"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {2.5, "2.5"},
      {1e20, "1e+20"},
      {-1e30, "-1e+30"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [d, want] : cases) {
    const std::string text = encode(bj::value(d));
    EXPECT_EQ(want, text) << d;
    EXPECT_TRUE(decode(text)) << text;
  }
  auto big = decode("[8.9e19991]");
  ASSERT_TRUE(big);
  EXPECT_EQ("[null]", encode(*big));
}

// A list or object member that a body leaves out is read as a value without text: its
// cursors yield nothing.
TEST(JsonText, CursorsOverAnAbsentValueYieldNothing) {
  RawValue item;
  EXPECT_FALSE(ItemCursor(RawValue()).next(item));
  std::string_view key;
  EXPECT_FALSE(MemberCursor(RawValue()).next(key, item));
  EXPECT_EQ(0u, RawValue().size());
  EXPECT_FALSE(ItemCursor(RawValue::of("{}")).next(item));
  EXPECT_FALSE(MemberCursor(RawValue::of("[1]")).next(key, item));
  ItemCursor items(RawValue::of(" [1, {\"a\": 2}] "));
  ASSERT_TRUE(items.next(item));
  EXPECT_EQ("1", item.text());
  ASSERT_TRUE(items.next(item));
  EXPECT_EQ("{\"a\": 2}", item.text());
  EXPECT_FALSE(items.next(item));
}

}  // namespace
}  // namespace evenko::json
