#include "telemetry/trace_context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace evenko::telemetry {

// Readable failures.
static void PrintTo(const BaggageEntry& e, std::ostream* os) {
  *os << "{" << e.key << "=" << e.value << ";" << e.properties << "}";
}
static void PrintTo(const SpanContext& s, std::ostream* os) {
  *os << formatTraceparent(s) << " state=" << s.traceState << (s.remote ? " remote" : "");
}

namespace {

constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSpan = "00f067aa0ba902b7";

std::string header(std::string_view version, std::string_view trace, std::string_view span,
                   std::string_view flags) {
  return std::string(version) + "-" + std::string(trace) + "-" + std::string(span) + "-" +
         std::string(flags);
}

// Headers of one request, as a carrier for extract and inject.
struct HeaderMap {
  std::map<std::string, std::string, std::less<>> values;
  HeaderGetter getter() const {
    return [this](std::string_view name) {
      auto it = values.find(name);
      return it == values.end() ? std::string() : it->second;
    };
  }
  HeaderSetter setter() {
    return [this](std::string_view name, std::string_view value) {
      values[std::string(name)] = std::string(value);
    };
  }
};

TEST(TraceContext, ParsesTraceparentOfThisAndLaterVersions) {
  struct Case {
    std::string name, value;
    std::uint8_t wantFlags;
  };
  const Case cases[] = {
      {"sampled", header("00", kTrace, kSpan, "01"), 0x01},
      {"not sampled", header("00", kTrace, kSpan, "00"), 0x00},
      {"other flag bits kept", header("00", kTrace, kSpan, "03"), 0x03},
      {"blanks around the value", " \t" + header("00", kTrace, kSpan, "01") + " ", 0x01},
      {"later version, same length", header("cc", kTrace, kSpan, "01"), 0x01},
      {"later version, more fields", header("cc", kTrace, kSpan, "01") + "-what-comes-next", 0x01},
      {"later version keeps only the sampled bit", header("01", kTrace, kSpan, "0b") + "-x", 0x01},
  };
  for (const auto& c : cases) {
    auto got = parseTraceparent(c.value);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(kTrace, got->traceId.hex()) << c.name;
    EXPECT_EQ(kSpan, got->spanId.hex()) << c.name;
    EXPECT_EQ(c.wantFlags, got->traceFlags) << c.name;
    EXPECT_TRUE(got->remote) << c.name;
    EXPECT_TRUE(got->traceState.empty()) << c.name;
  }
}

TEST(TraceContext, RejectsMalformedTraceparent) {
  const std::string zeros32(32, '0'), zeros16(16, '0');
  struct Case {
    std::string name, value;
  };
  const Case cases[] = {
      {"empty", ""},
      {"version ff", header("ff", kTrace, kSpan, "01")},
      {"version 00 with more fields", header("00", kTrace, kSpan, "01") + "-extra"},
      {"version 00 with a trailing character", header("00", kTrace, kSpan, "01") + "0"},
      {"later version, no dash after the flags", header("cc", kTrace, kSpan, "01") + "x"},
      {"upper-case version", header("0A", kTrace, kSpan, "01")},
      {"upper-case trace id", header("00", "4BF92F3577B34DA6A3CE929D0E0E4736", kSpan, "01")},
      {"upper-case span id", header("00", kTrace, "00F067AA0BA902B7", "01")},
      {"upper-case flags", header("00", kTrace, kSpan, "0A")},
      {"all-zero trace id", header("00", zeros32, kSpan, "01")},
      {"all-zero span id", header("00", kTrace, zeros16, "01")},
      {"short trace id", header("00", kTrace.substr(1), kSpan, "01") + "0"},
      {"long span id", header("00", kTrace, std::string(kSpan) + "0", "1")},
      {"one flag digit", header("00", kTrace, kSpan, "1")},
      {"non-hex in trace id", header("00", "4bf92f3577b34da6a3ce929d0e0e473g", kSpan, "01")},
      {"underscores", "00_" + std::string(kTrace) + "_" + std::string(kSpan) + "_01"},
      {"one-digit version", "0-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01-"},
      {"blank inside", header("00", kTrace, kSpan, " 1")},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseTraceparent(c.value).has_value()) << c.name;
}

TEST(TraceContext, FormatsTraceparentThatParsesBack) {
  for (std::uint8_t flags : {0x00, 0x01, 0x03, 0xff}) {
    SpanContext span{newTraceId(), newSpanId(), flags, "", true};
    std::string text = formatTraceparent(span);
    EXPECT_EQ(55u, text.size()) << text;
    EXPECT_EQ(std::optional<SpanContext>(span), parseTraceparent(text)) << text;
  }
  std::string w3cExample = header("00", kTrace, kSpan, "01");
  EXPECT_EQ(w3cExample, formatTraceparent(*parseTraceparent(w3cExample)));
}

TEST(TraceContext, NormalizesOrDropsTracestate) {
  std::string thirtyTwo, thirtyThree;
  for (int i = 0; i < 33; ++i) {
    std::string member = "k" + std::to_string(i) + "=v";
    if (i < 32) thirtyTwo += (i ? "," : "") + member;
    thirtyThree += (i ? "," : "") + member;
  }
  struct Case {
    std::string name, value, want;
  };
  const Case cases[] = {
      {"one member", "rojo=00f067aa0ba902b7", "rojo=00f067aa0ba902b7"},
      {"blanks and empty members dropped", " congo=t61rcWkgMzE ,, rojo=00f067aa0ba902b7 ,",
       "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"},
      {"multi-tenant key", "fw529a3039@dt=abc,0tenant@sys-1=x",
       "fw529a3039@dt=abc,0tenant@sys-1=x"},
      {"value with inner blank", "a=b c", "a=b c"},
      {"empty", "", ""},
      {"32 members", thirtyTwo, thirtyTwo},
      {"33 members", thirtyThree, ""},
      {"upper-case key", "Rojo=1,congo=2", ""},
      {"key starting with a digit", "1rojo=1", ""},
      {"system id too long", "t@abcdefghijklmno=1", ""},
      {"key given twice", "a=1,b=2,a=3", ""},
      {"no equals sign", "a=1,b", ""},
      {"empty value", "a=", ""},
      {"equals sign in value", "a=b=c", ""},
      {"blank before equals", "a =1", ""},
      {"non-ASCII value", "a=\xd0\xbf", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, normalizeTraceState(c.value)) << c.name;
}

TEST(TraceContext, ShortensLongTracestateByWholeMembersLongOnesFirst) {
  auto member = [](std::string key, std::size_t size) {
    return key + "=" + std::string(size - key.size() - 1, 'x');
  };
  // 100 + 200 + 100 + 100 + 100 and commas: 604 characters.
  std::string a = member("a", 100), big = member("big", 200), c = member("c", 100),
              d = member("d", 100), e = member("e", 100);
  EXPECT_EQ(a + "," + c + "," + d + "," + e,
            normalizeTraceState(a + "," + big + "," + c + "," + d + "," + e));
  // Six members of 100: the last one goes.
  std::string f = member("f", 100);
  EXPECT_EQ(
      a + "," + c + "," + d + "," + e + "," + f,
      normalizeTraceState(a + "," + c + "," + d + "," + e + "," + f + "," + member("g", 100)));
}

TEST(TraceContext, ParsesBaggageDecodingValuesAndSkippingBadMembers) {
  struct Case {
    std::string name, value;
    std::vector<BaggageEntry> want;
  };
  const Case cases[] = {
      {"plain",
       "userId=alice,serverNode=DF%2028",
       {{"userId", "alice", ""}, {"serverNode", "DF 28", ""}}},
      {"blanks around members and equals signs",
       " a = 1 ,\tb=2 ",
       {{"a", "1", ""}, {"b", "2", ""}}},
      {"encoded separators and UTF-8", "k=%2C%3B%3D%25%D0%BF", {{"k", ",;=%\xd0\xbf", ""}}},
      {"bytes that are not UTF-8",
       "k=a%FFb",
       {{"k",
         "a\xef\xbf\xbd"
         "b",
         ""}}},
      {"empty value", "k=", {{"k", "", ""}}},
      {"properties kept without blanks", "k=v; ttl = 60 ;private", {{"k", "v", "ttl=60;private"}}},
      {"later member of a key wins", "a=1,b=2,a=3", {{"a", "3", ""}, {"b", "2", ""}}},
      {"no equals sign", "a,b=2", {{"b", "2", ""}}},
      {"key not a token", "a b=1,c=3", {{"c", "3", ""}}},
      {"empty key", "=1,c=3", {{"c", "3", ""}}},
      {"blank in value", "a=b c,c=3", {{"c", "3", ""}}},
      {"quote in value", "a=\"b\",c=3", {{"c", "3", ""}}},
      {"bad escape", "a=%zz,b=%4,c=3", {{"c", "3", ""}}},
      {"malformed property", "a=1;=x,c=3", {{"c", "3", ""}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, parseBaggage(c.value).entries()) << c.name;
}

TEST(TraceContext, BaggageKeepsToTheLimitsDroppingWholeMembers) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += (i ? "," : "") + fmt::format("k{}=v", i);
  Baggage first180 = parseBaggage(many);
  ASSERT_EQ(180u, first180.entries().size());
  EXPECT_EQ("v", first180.get("k179"));
  EXPECT_FALSE(first180.get("k180").has_value());

  // Members of 1000 bytes: eight fit in 8192 bytes with their commas, the ninth does not.
  std::string big;
  for (int i = 0; i < 10; ++i)
    big += (i ? "," : "") + fmt::format("k{}=", i) + std::string(997, 'x');
  Baggage bounded = parseBaggage(big);
  EXPECT_EQ(8u, bounded.entries().size());
  std::string written = formatBaggage(bounded);
  EXPECT_LE(written.size(), Baggage::kMaxBytes);
  EXPECT_EQ(bounded, parseBaggage(written));

  // Values grown by encoding: writing stops before 8192 bytes, never inside a member.
  Baggage wide;
  for (int i = 0; i < 10; ++i) wide.set(fmt::format("k{}", i), std::string(400, ' '));
  std::string encoded = formatBaggage(wide);
  EXPECT_LE(encoded.size(), Baggage::kMaxBytes);
  Baggage back = parseBaggage(encoded);
  ASSERT_EQ(6u, back.entries().size());  // 6 × 1203 + 5 commas
  EXPECT_EQ(std::string(400, ' '), back.get("k5"));
}

TEST(TraceContext, BaggageRoundTripsAnyValue) {
  Baggage b;
  ASSERT_TRUE(b.set("plain", "alice"));
  ASSERT_TRUE(b.set("special", " ,;=%\"\\\tпривет"));
  ASSERT_TRUE(b.set("empty", ""));
  ASSERT_TRUE(b.set("with-props", "v", "ttl=60; private"));
  EXPECT_FALSE(b.set("not a token", "v"));
  EXPECT_FALSE(b.set("k", "v", "=bad"));
  EXPECT_EQ("ttl=60;private", b.entries().back().properties);
  EXPECT_EQ(b, parseBaggage(formatBaggage(b)));
  EXPECT_EQ("", formatBaggage(Baggage{}));
}

TEST(TraceContext, ExtractsAndInjectsTraceContextAndBaggageTogether) {
  HeaderMap in;
  in.values = {{"traceparent", header("00", kTrace, kSpan, "01")},
               {"tracestate", "rojo=00f067aa0ba902b7 , congo=t61rcWkgMzE"},
               {"baggage", "userId=alice%20b"}};
  Propagated got = extract(in.getter());
  ASSERT_TRUE(got.span.valid());
  EXPECT_TRUE(got.span.remote);
  EXPECT_TRUE(got.span.sampled());
  EXPECT_EQ("rojo=00f067aa0ba902b7,congo=t61rcWkgMzE", got.span.traceState);
  EXPECT_EQ("alice b", got.baggage.get("userId"));

  HeaderMap out;
  inject(got, out.setter());
  EXPECT_EQ((std::map<std::string, std::string, std::less<>>{
                {"traceparent", header("00", kTrace, kSpan, "01")},
                {"tracestate", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
                {"baggage", "userId=alice%20b"}}),
            out.values);
}

TEST(TraceContext, IgnoresTracestateWithoutUsableTraceparentButKeepsBaggage) {
  HeaderMap in;
  in.values = {{"traceparent", header("ff", kTrace, kSpan, "01")},
               {"tracestate", "rojo=00f067aa0ba902b7"},
               {"baggage", "a=1"}};
  Propagated got = extract(in.getter());
  EXPECT_EQ(SpanContext{}, got.span);
  EXPECT_EQ("1", got.baggage.get("a"));

  // Nothing to carry: no headers written.
  HeaderMap out;
  inject(Propagated{}, out.setter());
  EXPECT_TRUE(out.values.empty());
}

TEST(TraceContext, GeneratesValidDistinctIdsOnEveryThread) {
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) {
        TraceId trace = newTraceId();
        SpanId span = newSpanId();
        if (!trace.valid() || !span.valid()) return;  // shows up as a missing id below
        made[t].push_back(trace.hex());
        made[t].push_back(span.hex());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : made) {
    ASSERT_EQ(2u * kPerThread, ids.size());
    for (std::size_t i = 0; i < ids.size(); i += 2) {
      // Written in lower-case hexadecimal of the right length.
      EXPECT_TRUE(TraceId::fromHex(ids[i]).has_value()) << ids[i];
      EXPECT_TRUE(SpanId::fromHex(ids[i + 1]).has_value()) << ids[i + 1];
    }
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(2u * kThreads * kPerThread, all.size());
}

}  // namespace
}  // namespace evenko::telemetry
