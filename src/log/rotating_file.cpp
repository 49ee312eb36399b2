/*
 * Appends bytes to a log file and swaps it for an empty one when the next write would pass the
 * size limit. write() holds mu_ throughout and calls rotate(), which renames the file, opens a new
 * one and sets a flag for the clean-up thread. That thread lists the directory afresh on each pass
 * and takes a backup's time from its name, so backups of earlier runs are handled too. It does not
 * take mu_, so compression does not hold up writers.
 */
#include "log/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <vector>

#include "core/strings.hpp"

namespace evenko::log {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// "2026-12-15T10-23-37.123" in UTC: sorts by time and is safe in file names everywhere.
std::string formatStamp(system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::optional<system_clock::time_point> parseStamp(std::string_view s) {
  // With the %n check below this makes the whole text match: 10 characters of date, the T, 8 of
  // time, the dot and 3 of milliseconds are 23.
  if (s.size() != 23) return std::nullopt;
  std::tm tm{};
  int ms = 0, used = 0;
  std::string text(s);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%n", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &used) != 7 ||
      used != 23) {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0; timegm reads the fields as UTC, matching gmtime_r
  // in formatStamp.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

// Writes src gzipped to dst, then removes src. On any failure dst is removed and src kept.
void compressFile(const std::string& src, const std::string& dst) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(src.c_str(), "rb"), std::fclose);
  if (!in) return;
  gzFile out = gzopen(dst.c_str(), "wb");
  if (!out) return;
  bool ok = true;
  std::vector<char> buf(64 * 1024);
  while (ok) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
    if (n > 0 && gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
    }
    // A short read means end of file or a read error. Only ferror tells them apart, and after an
    // error the source must not be deleted.
    if (n < buf.size()) {
      ok = ok && !std::ferror(in.get());
      break;
    }
  }
  // gzclose stands first so that it runs even after a failed write. It also writes out what zlib
  // still buffers, so its result counts towards success.
  ok = gzclose(out) == Z_OK && ok;
  if (!ok) {
    ::unlink(dst.c_str());
    return;
  }
  ::unlink(src.c_str());
}

// One rotation's backup as found on disk: plain, compressed, or both after an interrupted
// compression.
struct Backup {
  system_clock::time_point time;
  std::string plain, gz;  // full paths of the files present
};

}  // namespace

Result<std::unique_ptr<RotatingFile>> RotatingFile::open(std::string path, Options opts) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    if (fd >= 0) ::close(fd);
    return failMsg(fmt::format("open log file \"{}\": {}", path, str::errnoText(e)));
  }
  return std::unique_ptr<RotatingFile>(
      new RotatingFile(std::move(path), opts, fd, static_cast<std::uint64_t>(st.st_size)));
}

RotatingFile::RotatingFile(std::string path, Options opts, int fd, std::uint64_t size)
    : path_(std::move(path)), opts_(opts), fd_(fd), size_(size) {
  fs::path p(path_);
  dir_ = p.has_parent_path() ? p.parent_path().string() : ".";
  prefix_ = p.stem().string() + "-";
  ext_ = p.extension().string();
  // Started last: the thread reads dir_, prefix_ and ext_ without a lock.
  cleanupThread_ = std::thread([this] { cleanupLoop(); });
}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard l(cleanupMu_);
    stopping_ = true;
  }
  cleanupCv_.notify_all();
  cleanupThread_.join();
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingFile::write(std::string_view data) {
  std::lock_guard l(mu_);
  // With maxBytes 100 and 90 bytes in the file, 10 more still fit, while 11 rotate first. An empty
  // file is not rotated, however large the data.
  if (size_ > 0 && size_ + data.size() > opts_.maxBytes) {
    if (auto st = rotate(); !st) return st;
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failMsg(fmt::format("write {}: {}", path_, str::errnoText(errno)));
    }
    // The kernel may accept only part of the data, so size and remainder advance by what was
    // written.
    size_ += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string RotatingFile::backupPath() {
  // Backup names must be unique and ordered even when rotations follow each other within
  // one millisecond or a backup of that name survives from an earlier run.
  auto t = std::max(system_clock::now(), lastStamp_ + std::chrono::milliseconds(1));
  for (;; t += std::chrono::milliseconds(1)) {
    std::string name = (fs::path(dir_) / (prefix_ + formatStamp(t) + ext_)).string();
    std::error_code ec;
    if (!fs::exists(name, ec) && !fs::exists(name + ".gz", ec)) {
      lastStamp_ = t;
      return name;
    }
  }
}

Status RotatingFile::rotate() {
  std::string backup = backupPath();
  // ENOENT is accepted because the file may already be gone, for instance when an earlier rotation
  // renamed it and then could not open the new one. fd_ and size_ change only after a successful
  // open, so the next write tries again.
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return failMsg(fmt::format("rename {}: {}", path_, str::errnoText(errno)));
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failMsg(fmt::format("open {}: {}", path_, str::errnoText(errno)));
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
  requestCleanup();
  return {};
}

void RotatingFile::requestCleanup() {
  {
    std::lock_guard l(cleanupMu_);
    cleanupPending_ = true;
  }
  cleanupCv_.notify_one();
}

void RotatingFile::cleanupLoop() {
  std::unique_lock l(cleanupMu_);
  for (;;) {
    cleanupCv_.wait(l, [&] { return cleanupPending_ || stopping_; });
    // Pending work is tested before stopping, so a request made just before destruction is still
    // carried out.
    if (!cleanupPending_) return;  // stopping with nothing left to do
    cleanupPending_ = false;
    // Unlocked during the pass so a rotation can post its request without waiting; that sets the
    // flag again and causes another pass.
    l.unlock();
    cleanupOnce();
    l.lock();
  }
}

void RotatingFile::cleanupOnce() {
  std::map<std::string, Backup, std::greater<>> backups;  // by stamp, newest first
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix_)) continue;
    bool gz = name.ends_with(ext_ + ".gz");
    if (!gz && !name.ends_with(ext_)) continue;
    // For "app-2026-12-15T10-23-37.123.log.gz" this is 34 - 4 - 4 - 3 = 23.
    std::size_t stampLen = name.size() - prefix_.size() - ext_.size() - (gz ? 3 : 0);
    std::string stamp = name.substr(prefix_.size(), stampLen);
    auto t = parseStamp(stamp);
    if (!t) continue;
    // The plain and compressed files of one stamp share an entry and count as one backup.
    Backup& b = backups[stamp];
    b.time = *t;
    (gz ? b.gz : b.plain) = entry.path().string();
  }

  auto oldest = system_clock::now() - opts_.maxAge;
  int kept = 0;
  for (auto& [stamp, b] : backups) {
    bool tooMany = opts_.maxBackups > 0 && kept >= opts_.maxBackups;
    bool tooOld = opts_.maxAge.count() > 0 && b.time < oldest;
    if (tooMany || tooOld) {
      if (!b.plain.empty()) ::unlink(b.plain.c_str());
      if (!b.gz.empty()) ::unlink(b.gz.c_str());
      continue;
    }
    ++kept;
    // A plain backup next to a .gz is left from an interrupted compression: redo it.
    if (opts_.compress && !b.plain.empty()) compressFile(b.plain, b.plain + ".gz");
  }
}

}  // namespace evenko::log
