/*
 * Runs the rotating log writer on real files in a scratch directory and compares what ends up on
 * disk, byte for byte. A test writes through RotatingFile inside an inner scope, because backups
 * are finished when the writer is destroyed, and then reads the live file and the gzip backups.
 * The limit is lowered to 100 bytes, so one or two short writes fill a file. Backups are told from
 * the live file by name, and name order stands for age.
 */
#include "log/rotating_file.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace evenko::log {
namespace {

namespace fs = std::filesystem;

// A missing file gives an empty string, so it shows up as a failed comparison.
std::string readPlain(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string readGzip(const fs::path& p) {
  gzFile in = gzopen(p.c_str(), "rb");
  if (!in) return "<unreadable>";
  std::string out;
  char buf[4096];
  // gzread returns 0 at the end and a negative value on error. Both stop the loop, so a damaged
  // backup yields only the chunks read before the error.
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(in);
  return out;
}

// The backup stamp of a point in time, as the writer names backups (UTC, milliseconds).
std::string stampOf(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S.000", &tm);
  return buf;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("evenko-rot-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "app.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // File names in the directory other than the live file, sorted (oldest backup first).
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "app.log") out.push_back(e.path().filename().string());
    }
    // The stamps run from year to milliseconds at fixed width, so text order is time order.
    std::sort(out.begin(), out.end());
    return out;
  }

  static RotatingFile::Options tiny() {
    RotatingFile::Options o;
    o.maxBytes = 100;
    return o;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(RotatingFileTest, RotatesIntoGzipBackupsKeepingTheNewestThree) {
  std::vector<std::string> records;
  {
    auto f = RotatingFile::open(path_, tiny()).value();
    for (int i = 0; i < 10; ++i) {
      // A record is 10 + 48 + 1 = 59 bytes and two would make 118, so each write after the first
      // rotates: nine rotations, of which the backups of records 6, 7 and 8 remain.
      records.push_back(fmt::format("record {:02} {}\n", i, std::string(48, 'x')));
      ASSERT_TRUE(f->write(records.back()).has_value());
    }
  }  // the destructor finishes clean-up and compression

  auto names = backups();
  ASSERT_EQ(3u, names.size());
  std::string kept;
  for (const auto& name : names) {
    EXPECT_TRUE(name.starts_with("app-") && name.ends_with(".log.gz")) << name;
    kept += readGzip(dir_ / name);
  }
  EXPECT_EQ(records[6] + records[7] + records[8], kept);
  EXPECT_EQ(records[9], readPlain(path_));
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileUntilTheLimitWouldBeExceeded) {
  std::ofstream(path_) << std::string(80, 'a');
  {
    auto f = RotatingFile::open(path_, tiny()).value();
    ASSERT_TRUE(f->write(std::string(20, 'b')).has_value());  // exactly 100: no rotation
    EXPECT_TRUE(backups().empty());
    // One more byte would make 101, so the full file is rotated first and "c" starts a new one.
    ASSERT_TRUE(f->write("c").has_value());
  }
  auto names = backups();
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ(std::string(80, 'a') + std::string(20, 'b'), readGzip(dir_ / names[0]));
  EXPECT_EQ("c", readPlain(path_));
}

TEST_F(RotatingFileTest, DropsExpiredBackupsAndRecompressesInterruptedOnes) {
  auto now = std::chrono::system_clock::now();
  std::string expired = "app-" + stampOf(now - std::chrono::hours(29 * 24)) + ".log.gz";
  std::string interrupted = "app-" + stampOf(now - std::chrono::hours(1)) + ".log";
  std::ofstream(dir_ / expired) << "old";
  std::ofstream(dir_ / interrupted) << "kept content";
  // The .log beside this .gz is the intact source, so its content must replace these bytes.
  std::ofstream(dir_ / (interrupted + ".gz")) << "truncated gzip";
  std::ofstream(dir_ / "unrelated.txt") << "left alone";
  {
    auto f = RotatingFile::open(path_, tiny()).value();
    // 60 + 60 exceeds 100, so the second write rotates the first into a backup.
    ASSERT_TRUE(f->write(std::string(60, 'x')).has_value());
    ASSERT_TRUE(f->write(std::string(60, 'y')).has_value());
  }
  auto names = backups();
  ASSERT_EQ(3u, names.size()) << ::testing::PrintToString(names);
  EXPECT_EQ(interrupted + ".gz", names[0]);
  EXPECT_EQ("kept content", readGzip(dir_ / names[0]));
  EXPECT_EQ(std::string(60, 'x'), readGzip(dir_ / names[1]));
  EXPECT_EQ("unrelated.txt", names[2]);
}

TEST_F(RotatingFileTest, OpenFailureNamesTheFile) {
  // The parent directory does not exist, so the file cannot be created.
  auto f = RotatingFile::open((dir_ / "missing" / "app.log").string());
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().text().starts_with("open log file \"" + (dir_ / "missing").string()))
      << f.error().text();
}

}  // namespace
}  // namespace evenko::log
