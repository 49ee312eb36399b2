#pragma once
// A venue's account of its link to the online server, for the organisers' page: the run
// going on and how far it got, the last run and the last good one, rows left out of pushes
// and why, and the clock correction. Kept across restarts as one JSON text (saved after
// every run). Thread-safe.

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/timefmt.hpp"

namespace evenko::service {

class SyncLinkState {
 public:
  // A run begins: progress starts from nothing.
  void begin();
  void phase(const char* name);  // "push", "pull"
  void sent(std::int64_t rows);
  void received(std::int64_t rows);
  void conflicts(std::int64_t rows);
  // A row left out of pushes for good (until it changes here).
  void refused(std::string row, std::string reason);
  // The online server's own words for a refusal (its error text), preferred over the
  // error chain when the run fails.
  void remoteError(std::string text);
  // The run ended; error empty when it succeeded.
  void finish(const std::string& error);

  // What is kept across restarts, and putting it back (a text that does not read is
  // ignored). restore gives the clock correction that was kept.
  std::string saved() const;
  std::optional<std::chrono::nanoseconds> restore(std::string_view text);

  // The status as the API shows it, without the figures read from storage.
  boost::json::object view() const;
  // When the last run ended, if any ran.
  std::optional<SysTime> lastFinished() const;

 private:
  struct Run {
    SysTime startedAt, finishedAt;
    bool ok = false;
    std::string error;
    std::int64_t sent = 0, received = 0, refused = 0, conflicts = 0;
  };
  struct Refused {
    std::string row, reason;
    SysTime at;
  };
  static constexpr std::size_t kRefusedKept = 50;

  mutable std::mutex m_;
  bool running_ = false;
  const char* phase_ = "";
  Run current_;
  std::string remoteError_;
  std::optional<Run> last_;
  std::optional<SysTime> lastSuccess_;
  std::deque<Refused> refused_;  // newest first
};

}  // namespace evenko::service
