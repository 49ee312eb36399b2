/*
 * Runs car shows in which visitors vote for cars through QR stickers. A show starts inactive;
 * stickers are created blank in batches and later given a description or photo. A vote goes from
 * the sticker's public token to its stored external id, then to its show, and is inserted only
 * while that show is active. Draw reads the vote totals, picks among the leaders, saves the winner
 * and announces it on the feed if one is set. The repository holds all the data, and callers
 * receive stickers in a public form without the photo bytes.
 */
#include "service/car_event_service.hpp"

#include <algorithm>

#include "core/random.hpp"
#include "core/strings.hpp"
#include "storage/db.hpp"

namespace evenko::service {

// Gives the external id a form without colons: "msk:12" becomes "msk-12". carQRExternalId reverses
// this.
std::string carQRToken(std::string_view externalId) {
  std::string token(externalId);
  std::replace(token.begin(), token.end(), ':', '-');
  return token;
}

// Only the last dash turns back into a colon, so dashes in the instance part survive: "msk-1-12"
// becomes "msk-1:12". The round trip therefore needs ids with a single colon and no dash after it.
// A token without a dash is returned unchanged.
std::string carQRExternalId(std::string_view token) {
  std::string id(token);
  if (auto dash = id.rfind('-'); dash != std::string::npos) id[dash] = ':';
  return id;
}

storage::CarQRPublic toCarQRPublic(const storage::CarQR& q) {
  storage::CarQRPublic out;
  out.ID = q.ID;
  out.CarEventID = q.CarEventID;
  // A sticker without an external id gets an empty token.
  out.Token = q.ExternalID ? carQRToken(*q.ExternalID) : std::string();
  out.Description = q.Description;
  // A photo that is present but empty counts as none. The bytes themselves are left out and served
  // by GetQRPhoto.
  out.HasPhoto = q.Photo && !q.Photo->empty();
  // Either a photo or a description is enough, so a sticker is blank only when it has neither.
  out.Filled = out.HasPhoto || !q.Description.empty();
  out.CreatedAt = q.CreatedAt;
  out.UpdatedAt = q.UpdatedAt;
  return out;
}

namespace {

std::vector<storage::CarQRPublic> publicForms(const std::vector<storage::CarQR>& list) {
  std::vector<storage::CarQRPublic> out;
  out.reserve(list.size());
  for (const auto& q : list) out.push_back(toCarQRPublic(q));
  return out;
}

}  // namespace

// Two writes are needed because the external id contains the row's own id, known only after the
// insert: instance "msk" and id 5 give "msk:5".
Result<storage::CarEvent> CarEventService::Create(const Context& ctx, const std::string& name,
                                                  const std::string& description) {
  const std::string_view trimmed = str::trimSpace(name);
  // A name of spaces only is refused too, since the test is made on the trimmed text.
  if (trimmed.empty()) return fail(withDetail(ErrValidation, "name is required"));
  storage::CarEvent e;
  e.Name = std::string(trimmed);
  e.Description = description;
  e.IsActive = false;
  e.SourceInstance = instanceID_;
  if (auto st = repo_.CreateCarEvent(ctx, e); !st) return fail(st.error());
  e.ExternalID = fmt::format("{}:{}", instanceID_, e.ID);
  if (auto st = repo_.UpdateCarEvent(ctx, e); !st) {
    return fail(wrap(st.error(), "backfill external_id"));
  }
  return e;
}

Status CarEventService::Update(const Context& ctx, std::int64_t id, const std::string& name,
                               const std::string& description, bool active) {
  auto e = repo_.GetCarEvent(ctx, id);
  if (!e) return fail(e.error());
  // A blank name keeps the current one, whereas the description is overwritten even with an empty
  // text.
  if (auto trimmed = str::trimSpace(name); !trimmed.empty()) e->Name = std::string(trimmed);
  e->Description = description;
  // Activation runs only on the change from inactive to active; saving an already active show
  // again skips it.
  if (active && !e->IsActive) {
    if (auto st = repo_.ActivateCarEventTx(ctx, id); !st) return fail(st.error());
  }
  // The record was read before the activation, so the flag is set here to keep the update below
  // from carrying the old value.
  e->IsActive = active;
  return repo_.UpdateCarEvent(ctx, *e);
}

Status CarEventService::Delete(const Context& ctx, std::int64_t id) {
  // The lookup is read in reverse: finding a winner blocks the deletion and ErrNotFound permits
  // it. Any other error stops here, so a failed read is not taken for "no winner".
  auto winner = repo_.GetCarWinner(ctx, id);
  if (winner) return fail(ErrCarEventHasWinners);
  if (!winner.error().is(ErrNotFound)) return fail(winner.error());
  return repo_.DeleteCarEvent(ctx, id);
}

Result<std::vector<storage::CarEvent>> CarEventService::List(const Context& ctx) {
  return repo_.ListCarEvents(ctx);
}

Result<storage::CarEvent> CarEventService::Get(const Context& ctx, std::int64_t id) {
  return repo_.GetCarEvent(ctx, id);
}

Result<storage::CarEvent> CarEventService::GetActive(const Context& ctx) {
  return repo_.GetActiveCarEvent(ctx);
}

Result<std::vector<storage::CarQRPublic>> CarEventService::GenerateBlankQRs(
    const Context& ctx, std::int64_t carEventId, std::int64_t count) {
  // Both ends are checked before the repository is called, so a refused count creates no stickers.
  if (count < 1 || count > kMaxStickersPerBatch) {
    return fail(withDetail(ErrValidation, "count must be 1..{}", kMaxStickersPerBatch));
  }
  auto made = repo_.CreateBlankCarQRs(ctx, carEventId, count, instanceID_);
  if (!made) return fail(made.error());
  return publicForms(*made);
}

Result<std::vector<storage::CarQRPublic>> CarEventService::ListQRs(const Context& ctx,
                                                                    std::int64_t carEventId) {
  auto list = repo_.ListCarQRsByEvent(ctx, carEventId);
  if (!list) return fail(list.error());
  return publicForms(*list);
}

Result<storage::CarQRPublic> CarEventService::GetQRByToken(const Context& ctx,
                                                           std::string_view token) {
  auto q = repo_.GetCarQRByExternalID(ctx, carQRExternalId(token));
  if (!q) return fail(q.error());
  return toCarQRPublic(*q);
}

Result<CarQRPhoto> CarEventService::GetQRPhoto(const Context& ctx, std::string_view token) {
  auto q = repo_.GetCarQRByExternalID(ctx, carQRExternalId(token));
  if (!q) return fail(q.error());
  // A sticker without a photo answers just like an unknown token.
  if (!q->Photo || q->Photo->empty()) return fail(ErrNotFound);
  // With no stored type it falls back to JPEG, the one type UpdateQR accepts.
  return CarQRPhoto{std::move(*q->Photo), q->PhotoMime.empty() ? "image/jpeg" : q->PhotoMime};
}

// An absent photo skips the checks and goes to the repository as absent. A photo that is present
// but empty is refused as not an image, so it cannot stand for removal.
Status CarEventService::UpdateQR(const Context& ctx, std::int64_t id,
                                 const std::string& description,
                                 const std::optional<std::string>& photo) {
  if (photo) {
    if (photo->size() > kMaxCardPhotoBytes) return fail(ErrPhotoTooLarge);
    // JPEG data begins with the bytes FF D8 FF, so a PNG, which begins with 89 50 4E, is refused.
    // This is what lets the type below be fixed.
    if (photo->size() < 3 || !photo->starts_with("\xFF\xD8\xFF")) return fail(ErrPhotoNotImage);
  }
  return repo_.UpdateCarQR(ctx, id, description, photo, "image/jpeg");
}

Status CarEventService::DeleteQR(const Context& ctx, std::int64_t id) {
  return repo_.DeleteCarQR(ctx, id);
}

// In the result, true means the voter had already voted, and the number is then the sticker of
// that earlier vote, which may differ from the one just scanned.
Result<std::pair<bool, std::int64_t>> CarEventService::Vote(const Context& ctx,
                                                            std::string_view token,
                                                            const std::string& voterToken,
                                                            const std::string& voterHash) {
  if (voterToken.empty()) return fail(withDetail(ErrValidation, "voter_token required"));
  auto qr = repo_.GetCarQRByExternalID(ctx, carQRExternalId(token));
  if (!qr) return fail(qr.error());
  // The show comes from the sticker, not from the caller, so a vote cannot be counted for a show
  // the sticker does not belong to.
  auto show = repo_.GetCarEvent(ctx, qr->CarEventID);
  if (!show) return fail(show.error());
  if (!show->IsActive) return fail(ErrCarEventInactive);
  auto voted = repo_.InsertCarVote(ctx, show->ID, qr->ID, voterToken, voterHash, instanceID_);
  if (voted) return *voted;
  // Only a uniqueness conflict can mean a simultaneous vote by the same voter; other failures are
  // returned as they are.
  if (!voted.error().is(storage::ErrUniqueViolation)) return fail(voted.error());
  // A vote of the same voter was stored meanwhile: answer as a repeated vote does.
  auto earlier = repo_.FindCarVote(ctx, show->ID, voterToken);
  if (!earlier) return fail(earlier.error());
  // With no earlier vote to be found, the conflict remains unexplained and the original error is
  // returned.
  if (!*earlier) return fail(voted.error());
  return std::pair<bool, std::int64_t>(true, (*earlier)->CarQRID);
}

Result<std::int64_t> CarEventService::HasVoted(const Context& ctx, std::int64_t carEventId,
                                               const std::string& voterToken) {
  auto vote = repo_.FindCarVote(ctx, carEventId, voterToken);
  if (!vote) return fail(vote.error());
  // Zero means "has not voted" and must not be used as a sticker id.
  return *vote ? (*vote)->CarQRID : 0;
}

Result<std::pair<storage::CarQRPublic, std::int64_t>> CarEventService::Draw(
    const Context& ctx, std::int64_t carEventId) {
  auto results = repo_.CarVoteResultsByEvent(ctx, carEventId);
  if (!results) return fail(results.error());
  // Most votes first: the leaders are the first rows with the first row's count.
  std::size_t leaders = 0;
  // Votes of 7, 7 and 5 give two leaders; if the first row has 0 votes there are none and the draw
  // ends with ErrNoVotes. The size test comes first, so front() is never called on an empty list.
  while (leaders < results->size() && (*results)[leaders].Votes > 0 &&
         (*results)[leaders].Votes == results->front().Votes) {
    ++leaders;
  }
  if (leaders == 0) return fail(ErrNoVotes);
  // Unbiased among the leaders (the secure random source never fails quietly).
  const std::size_t pick = leaders > 1 ? static_cast<std::size_t>(random::below(leaders)) : 0;
  // Refers into `results`, which must stay alive and unchanged until the function returns.
  const storage::CarVoteResult& chosen = (*results)[pick];
  storage::CarWinner w;
  w.CarEventID = carEventId;
  w.CarQRID = chosen.CarQRID;
  w.VotesCount = chosen.Votes;
  w.SourceInstance = instanceID_;
  if (auto st = repo_.SaveCarWinner(ctx, w); !st && !st.error().is(ErrCarEventHasWinners)) {
    return fail(st.error());
  }
  auto qr = repo_.GetCarQR(ctx, chosen.CarQRID);
  if (!qr) return fail(qr.error());
  // The feed is optional. Publishing waits until the sticker has been read again, so a failed read
  // returns its error with nothing announced.
  if (feed_) {
    feed_->Publish(ctx, "car_winner",
                   boost::json::object{{"car_event_id", carEventId},
                                       {"car_qr_id", chosen.CarQRID},
                                       {"description", chosen.Description},
                                       {"votes", chosen.Votes},
                                       {"token", chosen.Token}});
  }
  return std::pair<storage::CarQRPublic, std::int64_t>(toCarQRPublic(*qr), chosen.Votes);
}

Result<std::vector<storage::CarVoteResult>> CarEventService::Results(const Context& ctx,
                                                                     std::int64_t carEventId) {
  return repo_.CarVoteResultsByEvent(ctx, carEventId);
}

Result<storage::CarWinner> CarEventService::GetWinner(const Context& ctx,
                                                      std::int64_t carEventId) {
  return repo_.GetCarWinner(ctx, carEventId);
}

}  // namespace evenko::service
