#pragma once
// The car show, management side: car shows (one active at a time), batches of blank QR
// stickers, and the cards a manager fills with a description and a JPEG photo.
//
// A sticker's public token is its external id ("<instance id>:<local id>") with every
// ":" replaced by "-". A token turns back into the external id by replacing its last
// "-" with ":" (the local id after it never holds one), so stickers of an instance whose
// id contains "-" are found too.
//
// Thread-safe; holds no mutable state. The repository must outlive the service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "service/live_feed.hpp"
#include "storage/records.hpp"
#include "storage/repo.hpp"

namespace evenko::service {

inline constexpr std::int64_t kMaxStickersPerBatch = 500;
inline constexpr std::size_t kMaxCardPhotoBytes = 2097152;  // 2 MiB

// The public token of an external id, and back.
std::string carQRToken(std::string_view externalId);
std::string carQRExternalId(std::string_view token);
storage::CarQRPublic toCarQRPublic(const storage::CarQR& q);

struct CarQRPhoto {
  std::string bytes;
  std::string contentType;
};

class CarEventService {
 public:
  // Without a feed the screens are told nothing.
  CarEventService(storage::Repo& repo, LiveFeed* feed, std::string instanceID)
      : repo_(repo), feed_(feed), instanceID_(std::move(instanceID)) {}

  Result<storage::CarEvent> Create(const Context& ctx, const std::string& name,
                                   const std::string& description);
  Status Update(const Context& ctx, std::int64_t id, const std::string& name,
                const std::string& description, bool active);
  // Refused (ErrCarEventHasWinners) once the show's winner is drawn.
  Status Delete(const Context& ctx, std::int64_t id);
  Result<std::vector<storage::CarEvent>> List(const Context& ctx);
  Result<storage::CarEvent> Get(const Context& ctx, std::int64_t id);
  Result<storage::CarEvent> GetActive(const Context& ctx);

  // 1..500 blank stickers, all or none.
  Result<std::vector<storage::CarQRPublic>> GenerateBlankQRs(const Context& ctx,
                                                             std::int64_t carEventId,
                                                             std::int64_t count);
  Result<std::vector<storage::CarQRPublic>> ListQRs(const Context& ctx, std::int64_t carEventId);
  Result<storage::CarQRPublic> GetQRByToken(const Context& ctx, std::string_view token);
  // ErrNotFound when the card has no photo.
  Result<CarQRPhoto> GetQRPhoto(const Context& ctx, std::string_view token);
  // A photo, when given, must be a JPEG of at most 2 MiB; without one the stored photo stays.
  Status UpdateQR(const Context& ctx, std::int64_t id, const std::string& description,
                  const std::optional<std::string>& photo);
  Status DeleteQR(const Context& ctx, std::int64_t id);

  // Voting: one vote per voter token and show, for good. Returns whether the voter had
  // voted already and the car that holds the vote. Two first votes of one voter at once:
  // the one that loses the race answers as a repeated vote.
  Result<std::pair<bool, std::int64_t>> Vote(const Context& ctx, std::string_view token,
                                             const std::string& voterToken,
                                             const std::string& voterHash);
  // The car this voter voted for in the show; 0 when none.
  Result<std::int64_t> HasVoted(const Context& ctx, std::int64_t carEventId,
                                const std::string& voterToken);
  // The car with the most votes (ties broken uniformly at random from the secure random
  // source), stored as the show's winner and announced as "car_winner".
  Result<std::pair<storage::CarQRPublic, std::int64_t>> Draw(const Context& ctx,
                                                             std::int64_t carEventId);
  Result<std::vector<storage::CarVoteResult>> Results(const Context& ctx,
                                                      std::int64_t carEventId);
  Result<storage::CarWinner> GetWinner(const Context& ctx, std::int64_t carEventId);

 private:
  storage::Repo& repo_;
  LiveFeed* feed_;
  const std::string instanceID_;
};

}  // namespace evenko::service
