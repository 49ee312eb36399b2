#pragma once
// Rows received from the other side of a sync, merged into one repository alike on both
// sides: the venue's when it pulls, the online server's (within the push page's
// transaction) when a venue pushes. Rows whose parent is unknown are skipped and counted;
// keys are never moved to another row.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "service/sync_wire.hpp"
#include "storage/repo.hpp"

namespace evenko::service {

// Rows skipped in one exchange, logged when it ends as one warning per reason with how
// many and the first few keys: never a line per row (a hostile body may skip millions).
class SyncSkips {
 public:
  explicit SyncSkips(const Context& ctx) : ctx_(ctx) {}
  SyncSkips(const SyncSkips&) = delete;
  SyncSkips& operator=(const SyncSkips&) = delete;
  ~SyncSkips();
  void add(std::string msg, std::string key);
  // Rows skipped for any reason so far.
  std::int64_t total() const { return total_; }

 private:
  const Context& ctx_;
  static constexpr std::int64_t kKeysShown = 5;
  struct Reason {
    std::int64_t count = 0;
    std::vector<std::string> first;
  };
  std::map<std::string, Reason> reasons_;
  std::int64_t total_ = 0;
};

// A stamp from elsewhere never lies ahead of this side's own now by more than a minute: a
// later one (a box whose clock runs fast, a hostile body) is taken as now, so that it
// cannot outrank every later edit of the row.
class StampLimit {
 public:
  SysTime operator()(SysTime t) const { return t > limit_ ? now_ : t; }
  template <class Row>
  void clamp(Row& r) const {
    r.CreatedAt = (*this)(r.CreatedAt);
    r.UpdatedAt = (*this)(r.UpdatedAt);
  }

 private:
  SysTime now_ = nowUtc();
  SysTime limit_ = now_ + std::chrono::minutes(1);
};

class SyncMerge {
 public:
  // side: "pull" or "push", as the log names it; verb: "apply" or "upsert", as errors do.
  SyncMerge(const Context& ctx, storage::Repo& repo, std::string_view side,
            std::string_view verb, SyncSkips& skips)
      : ctx_(ctx), repo_(repo), side_(side), verb_(verb), skips_(skips) {}

  // Car events, then their cards; counted into n.
  Status carParents(const std::vector<storage::CarEvent>& events, std::vector<CarQRWire> qrs,
                    PushAcceptedCounts& n);
  // Votes (after carParents; any number of calls, a part at a time). A stored vote never
  // changes; one whose voter already voted in the show under another id is not stored, and
  // with `from` (the sending instance) it is kept for the organisers' conflict report.
  Status carVotes(std::vector<CarVoteWire>& votes, const std::string* from,
                  PushAcceptedCounts& n);
  Status carWinners(std::vector<CarWinnerWire> winners, PushAcceptedCounts& n);
  // Winners (or skipped visitors) named by their participant's address; rows whose
  // participant is unknown here, or whose event eventKnown (when given) refuses, are
  // skipped. How many were merged; failures "<verb> winner (event=%d email=%s): ...".
  using EventCheck = std::function<Result<bool>(std::int64_t, std::string_view)>;
  Result<std::int64_t> winners(const std::vector<WinnerPushItem>& items, bool excluded,
                               const EventCheck& eventKnown);
  // Tickets whose code is stored here for another visitor: never moved to the incoming
  // one, named in the log and kept for the organisers' conflict report.
  Status takenCodes(const std::vector<storage::Repo::TakenCode>& taken, const std::string& from);

 private:
  // The local id of a car event or card by its external id, looked up once per exchange
  // (a body may name one parent a million times); nothing when unknown here.
  std::optional<std::int64_t> carEventOf(const std::string& externalId);
  std::optional<std::int64_t> carQROf(const std::string& externalId);
  std::optional<std::pair<std::int64_t, std::int64_t>> parents(std::string_view kind,
                                                               const std::string& eventExt,
                                                               const std::string& qrExt);

  const Context& ctx_;
  storage::Repo& repo_;
  const std::string side_, verb_;
  SyncSkips& skips_;
  const StampLimit stamps_;
  std::map<std::string, std::optional<std::int64_t>> carEvents_, carQRs_;
};

}  // namespace evenko::service
