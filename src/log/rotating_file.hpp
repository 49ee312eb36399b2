#pragma once
// A size-rotated log file. Records are appended to `path`; when a write would make the
// file exceed maxBytes, the file is renamed to a backup next to it and a new file is
// started. Backups are named after the file and the rotation time (UTC, milliseconds):
//   app.log  →  app-2026-12-15T10-23-37.123.log  →  app-2026-12-15T10-23-37.123.log.gz
// A background thread then keeps at most maxBackups backups (newest first), deletes
// backups older than maxAge and gzips the rest. A backup is deleted only after its .gz is
// complete, so an interrupted compression loses nothing: the plain backup stays and is
// compressed again at the next rotation.
//
// Thread-safe. The destructor finishes pending clean-up and compression before it
// returns.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"

namespace evenko::log {

class RotatingFile {
 public:
  struct Options {
    std::uint64_t maxBytes = 100ull * 1024 * 1024;
    int maxBackups = 3;                  // 0 keeps every backup
    std::chrono::hours maxAge{28 * 24};  // zero keeps backups of any age
    bool compress = true;
  };

  // Opens (creating or appending to) the file; its directory must exist.
  // Failure: "open log file %q: <reason>".
  static Result<std::unique_ptr<RotatingFile>> open(std::string path, Options opts);
  static Result<std::unique_ptr<RotatingFile>> open(std::string path) {
    return open(std::move(path), Options{});
  }

  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends data in one write, rotating first when the file would exceed maxBytes
  // (a write larger than maxBytes goes alone into a fresh file).
  Status write(std::string_view data);

  const std::string& path() const { return path_; }

 private:
  RotatingFile(std::string path, Options opts, int fd, std::uint64_t size);

  Status rotate();           // requires mu_
  std::string backupPath();  // requires mu_
  void requestCleanup();
  void cleanupLoop();
  void cleanupOnce();

  // Constant after construction.
  const std::string path_;
  const Options opts_;
  std::string dir_, prefix_, ext_;  // "logs", "app-", ".log"

  std::mutex mu_;
  int fd_;                                             // guarded by mu_
  std::uint64_t size_;                                 // guarded by mu_
  std::chrono::system_clock::time_point lastStamp_{};  // guarded by mu_

  std::mutex cleanupMu_;
  std::condition_variable cleanupCv_;
  bool cleanupPending_ = false;  // guarded by cleanupMu_
  bool stopping_ = false;        // guarded by cleanupMu_
  std::thread cleanupThread_;
};

}  // namespace evenko::log
