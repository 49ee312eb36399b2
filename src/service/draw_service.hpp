#pragma once
// The prize draw among checked-in visitors. A draw picks one visitor of the event's pool
// (checked in, not deleted, neither winner nor skipped) uniformly at random from the
// secure random source and shows it on the live screens ("new_draw"); nothing is stored.
// The organiser then confirms the visitor as a winner ("new_winner" to the screens) or
// skips the visitor; either way the visitor leaves the pool.
//
// The service holds no mutable state. Confirm and skip store the pair (event, visitor)
// with one conditional insert; the database's unique pair decides between simultaneous
// calls, and the one that stored nothing answers as a repeated call does ("participant
// already won" / "participant already excluded").

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "service/live_feed.hpp"
#include "storage/records.hpp"
#include "storage/repo.hpp"

namespace evenko::service {

inline constexpr std::int64_t kMaxDrawLimit = 10000;

class DrawService {
 public:
  // `repo` and `feed` must outlive the service; without a feed the screens are told nothing.
  DrawService(storage::Repo& repo, LiveFeed* feed, std::string instanceID)
      : repo_(repo), feed_(feed), instanceID_(std::move(instanceID)) {}

  Result<storage::Participant> DrawRandomParticipant(const Context& ctx, std::int64_t eventId);
  // The same among the `limit` newest eligible visitors.
  Result<storage::Participant> DrawRandomParticipantLimited(const Context& ctx,
                                                            std::int64_t eventId,
                                                            std::int64_t limit);
  Status SaveWinner(const Context& ctx, std::int64_t eventId, std::int64_t participantId);
  Status SkipParticipant(const Context& ctx, std::int64_t eventId, std::int64_t participantId);
  Result<std::vector<storage::WinnerInfo>> GetWinners(const Context& ctx, std::int64_t eventId);
  Result<std::int64_t> GetEligibleCount(const Context& ctx, std::int64_t eventId);

 private:
  // Picks one id of the pool uniformly and returns that visitor's record.
  Result<storage::Participant> drawFrom(const Context& ctx, const std::vector<std::int64_t>& pool);

  storage::Repo& repo_;
  LiveFeed* feed_;
  const std::string instanceID_;
};

}  // namespace evenko::service
