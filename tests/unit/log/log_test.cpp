/*
 * Checks level names, record layout, filtering and delivery of the structured log. The fixture
 * installs a log that writes to a file in its own directory and also collects each line through
 * the test sink, so tests can compare sink, file and standard output. Output is read back after
 * flush(), because a record may still be on its way when the logging call returns. The level and
 * the installed logger are shared by the whole process, which is why the fixture installs a logger
 * before each test and another one after it.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/timefmt.hpp"

namespace evenko::log {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

TEST(LogLevel, ParsesNamesInAnyCaseWithOffsets) {
  struct Case {
    std::string text;
    int want;
  };
  // The offset is added to the number of the named level: "ERROR-1" is 8 - 1 = 7 and "Debug-3" is
  // -4 - 3 = -7.
  const Case cases[] = {
      {"debug", kDebug}, {"Warn", kWarn}, {"INFO", kInfo},   {"error", kError},
      {"info+2", 2},     {"ERROR-1", 7},  {"warn+0", kWarn}, {"Debug-3", -7},
  };
  for (const auto& c : cases) {
    auto got = parseLevel(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(c.want, *got) << c.text;
  }
}

TEST(LogLevel, RejectsUnknownOrEmptyNamingTheValue) {
  // The offset needs one sign followed by digits, so "info+" and "info+-2" fail, and a name is
  // required, so "+2" fails too. The error must quote the value as given, even when it is empty.
  for (std::string text :
       {"", "verbose", "info+", "info+x", "info+-2", "warn 1", "trace-1", "+2"}) {
    auto got = parseLevel(text);
    ASSERT_FALSE(got.has_value()) << text;
    std::string prefix = "unmarshal log level \"" + text + "\": ";
    EXPECT_TRUE(got.error().text().starts_with(prefix)) << got.error().text();
  }
  EXPECT_EQ("unmarshal log level \"verbose\": slog: level string \"verbose\": unknown name",
            parseLevel("verbose").error().text());
}

TEST(LogLevel, WritesLowerNameWithSignedOffsetAndParsesItBack) {
  struct Case {
    int level;
    std::string want;
  };
  // The name chosen is the nearest one at or below the level, so 7 is "WARN+3" and not "ERROR-1".
  // Levels under DEBUG have no lower name and take a negative offset, as -6 does with "DEBUG-2".
  const Case cases[] = {{kDebug, "DEBUG"}, {-3, "DEBUG+1"}, {-6, "DEBUG-2"},   {2, "INFO+2"},
                        {kWarn, "WARN"},   {7, "WARN+3"},   {kError, "ERROR"}, {12, "ERROR+4"}};
  for (const auto& c : cases) EXPECT_EQ(c.want, levelName(c.level)) << c.level;
  // The range goes past both ends of the named levels, so negative offsets and offsets above ERROR
  // are parsed back as well.
  for (int level = -10; level <= 15; ++level) {
    EXPECT_EQ(level, parseLevel(levelName(level)).value()) << levelName(level);
  }
}

// Installs a structured log writing to a file in a fresh directory and collects every
// record through the test sink. Leaves a plain standard-output log at INFO behind.
class StructuredLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give each test its own directory; leftovers of an earlier
    // process with the same id are removed first.
    dir_ = fs::temp_directory_path() /
           ("evenko-log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "app.log").string();
    ASSERT_TRUE(NewStructuredLog("info", file_).has_value());
    setTestSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }

  void TearDown() override {
    // The sink goes first because it refers to this fixture. The log is then switched away from
    // the file before its directory is removed.
    setTestSink({});
    (void)NewStructuredLog("info");
    fs::remove_all(dir_);
  }

  std::vector<std::string> lines() {
    // Records may be logged from several threads, so the lines are copied under the same mutex
    // that the sink takes.
    std::lock_guard l(mu_);
    return lines_;
  }

  bj::object lastRecord() {
    auto all = lines();
    // A fatal assertion cannot be used in a function that returns a value, so an empty list is
    // reported here and an empty object is returned instead of reading back().
    EXPECT_FALSE(all.empty());
    return all.empty() ? bj::object{} : bj::parse(all.back()).as_object();
  }

  static std::vector<std::string> keys(const bj::object& o) {
    std::vector<std::string> out;
    // Boost.JSON keeps members in the order they were parsed, so this list shows the order in the
    // written line.
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::string file_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(StructuredLog, WritesMembersInOrderWithTraceIdentity) {
  SpanContext span;
  // Every byte becomes two hex digits: the 16 bytes of the trace id give 32 characters and the 8
  // bytes of the span id give 16.
  span.traceId.fill(0xab);
  span.spanId.fill(0x01);
  Context ctx = Context::background().with_attrs({{"request_id", "r1"}}).with_span(span);
  Logger l = Logger(Attrs{{"system", "scheduler"}}).with({{"subsystem", "job"}});

  l.warn(ctx, "a <b> & c", {{"n", 3}, {"group", bj::object{{"x", true}}}});

  std::string line = lines().back();
  // Looks at the raw line because parsing would turn the escapes back into the plain characters.
  EXPECT_NE(std::string::npos, line.find(R"("msg":"a \u003cb\u003e \u0026 c")")) << line;
  bj::object rec = lastRecord();
  // The order is time, level and message, then the logger's attributes, those of the call, those
  // of the context, and the trace identity last.
  EXPECT_EQ((std::vector<std::string>{"time", "level", "msg", "system", "subsystem", "n", "group",
                                      "request_id", "trace_id", "span_id"}),
            keys(rec));
  EXPECT_EQ("WARN", rec["level"].as_string());
  EXPECT_TRUE(parseRFC3339(rec["time"].as_string()).has_value()) << rec["time"];
  EXPECT_EQ("abababababababababababababababab", rec["trace_id"].as_string());
  EXPECT_EQ("0101010101010101", rec["span_id"].as_string());
  EXPECT_EQ(3, rec["n"].as_int64());

  l.info(Context::background(), "untraced");
  EXPECT_FALSE(lastRecord().contains("trace_id"));
  EXPECT_FALSE(lastRecord().contains("span_id"));
}

TEST_F(StructuredLog, ContextAttributesAccumulateAndSiblingsStayApart) {
  Context parent = Context::background().with_attrs({{"a", 1}});
  Context child = parent.with_attrs({{"b", 2}});
  // Derived from parent after child was made; "b" showing up here would mean that the two share
  // one attribute list.
  Context sibling = parent.with_attrs({{"c", 3}});

  info(child, "child");
  EXPECT_EQ((std::vector<std::string>{"time", "level", "msg", "a", "b"}), keys(lastRecord()));
  info(sibling, "sibling");
  EXPECT_EQ((std::vector<std::string>{"time", "level", "msg", "a", "c"}), keys(lastRecord()));
  info(parent, "parent");
  EXPECT_EQ((std::vector<std::string>{"time", "level", "msg", "a"}), keys(lastRecord()));
}

TEST_F(StructuredLog, LevelFiltersStandardOutputAndFile) {
  ::testing::internal::CaptureStdout();
  debug(Context::background(), "hidden");
  info(Context::background(), "shown");
  setLevel(kDebug);  // the shared level may change while logging
  debug(Context::background(), "now shown");
  // Must come before the capture ends and the file is read, so that both records have reached
  // their destinations.
  flush();
  std::string out = ::testing::internal::GetCapturedStdout();

  auto sunk = lines();
  ASSERT_EQ(2u, sunk.size());
  // Sink, standard output and file must carry the same bytes; the sink's lines come without the
  // line break.
  EXPECT_EQ(sunk[0] + "\n" + sunk[1] + "\n", out);
  EXPECT_EQ(out, readFile(file_));
  EXPECT_EQ("INFO", bj::parse(sunk[0]).at("level").as_string());
  EXPECT_EQ("now shown", bj::parse(sunk[1]).at("msg").as_string());
}

// Below the level a record costs a comparison: nothing is formatted, whichever way it is
// logged; at the level it is formatted once.
TEST_F(StructuredLog, RecordsBelowTheLevelAreNeverFormatted) {
  setLevel(kWarn);
  const Logger bound = defaultLogger().with({{"system", "api"}});
  // The counter runs on for the life of the process, so only differences from this value mean
  // anything.
  const std::uint64_t before = formattedRecords();
  for (int i = 0; i < 1000; ++i) {
    // Goes through the free function while the next call goes through a bound logger; both ways
    // must stop at the level check.
    info(Context::background(), "incoming request", {{"path", "/api/health"}});
    bound.debug(Context::background(), "detail");
  }
  EXPECT_EQ(before, formattedRecords());
  warn(Context::background(), "disk almost full");
  EXPECT_EQ(before + 1, formattedRecords());
}

// Records from many threads all reach the file, each thread's in its own order, once
// flush() returns.
TEST_F(StructuredLog, ABurstFromManyThreadsArrivesWholeAndInOrder) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) info(Context::background(), "burst", {{"t", t}, {"i", i}});
    });
  }
  // The threads must have finished before flush(), or records logged after it could be absent from
  // the file.
  for (auto& th : threads) th.join();
  flush();
  std::vector<int> next(kThreads, 0);
  std::istringstream in(readFile(file_));
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    bj::object rec = bj::parse(line).as_object();
    // Lines with another message are skipped so that they cannot disturb the count.
    if (rec["msg"] != "burst") continue;
    auto t = rec["t"].to_number<int>();
    EXPECT_EQ(next[t], rec["i"].to_number<int>()) << "thread " << t;
    // Continues from the number just read, so one lost record is reported once and not again for
    // each later record of that thread. The total of 8 * 2000 = 16000 catches losses at the end.
    next[t] = rec["i"].to_number<int>() + 1;
    ++seen;
  }
  EXPECT_EQ(kThreads * kEach, seen);
}

TEST_F(StructuredLog, PlainLinesBecomeInfoRecordsWithDefaultAttributes) {
  setDefaultAttrs({{"instance_id", "A1"}});
  // Takes neither level nor context, so INFO and the default attributes have to be filled in by
  // the log itself.
  plain("listening");
  bj::object rec = lastRecord();
  EXPECT_EQ("INFO", rec["level"].as_string());
  EXPECT_EQ("listening", rec["msg"].as_string());
  EXPECT_EQ("A1", rec["instance_id"].as_string());
}

TEST_F(StructuredLog, CreatesTheLogDirectoryWithParents) {
  fs::path file = dir_ / "nested" / "deeper" / "app.log";
  ASSERT_TRUE(NewStructuredLog("debug", file.string()).has_value());
  info(Context::background(), "into the new file");
  flush();

  struct stat st {};
  ASSERT_EQ(0, ::stat(file.parent_path().c_str(), &st));
  // The umask can be read only by setting it, so it is put back at once. A mask of 0022 leaves
  // 0755 for the new directory, and 0077 leaves 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(0755 & ~mask, st.st_mode & 0777);
  EXPECT_NE(std::string::npos, readFile(file.string()).find("into the new file"));
}

TEST_F(StructuredLog, FailedInstallationKeepsThePreviousLogger) {
  // A regular file stands where a directory would be needed, which makes creating "sub" below it
  // fail regardless of permissions.
  std::ofstream(dir_ / "plainfile") << "x";
  struct Case {
    std::string name, level, file, wantPrefix;
  };
  const Case cases[] = {
      {"bad level", "loud", "", "unmarshal log level \"loud\": "},
      {"directory under a file", "debug", (dir_ / "plainfile" / "sub" / "app.log").string(),
       "create log directory \"" + (dir_ / "plainfile" / "sub").string() + "\": "},
  };
  for (const auto& c : cases) {
    auto st = NewStructuredLog(c.level, c.file);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().text().starts_with(c.wantPrefix)) << c.name << ": " << st.error().text();
    // The second case asks for "debug", a valid level, and fails later at the directory. The level
    // must therefore not change until the whole installation has succeeded.
    EXPECT_EQ(kInfo, currentLevel()) << c.name;
  }
  info(Context::background(), "still here");
  flush();
  // The record arriving in the first file shows that the old logger still has its file open after
  // both failures.
  EXPECT_NE(std::string::npos, readFile(file_).find("still here"));
}

}  // namespace
}  // namespace evenko::log
