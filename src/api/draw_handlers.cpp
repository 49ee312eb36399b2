// The prize draw: draw, confirm, skip, the winners and the size of the pool.

#include "api/handler.hpp"
#include "api/params.hpp"
#include "core/json.hpp"
#include "http/respond.hpp"
#include "service/draw_service.hpp"
#include "storage/records.hpp"

namespace evenko::api {

namespace {

namespace bj = boost::json;

// Answers the prize draw's requests through services_.draw. A draw returns one participant, and
// the client then posts the event and participant ids to SaveWinner or SkipParticipant; nothing is
// remembered here between the two calls, so the ids in the body alone decide who is meant. Both
// read the body with decodePick and refuse a zero id. The other handlers take the event id from
// the path.
struct Pick {
  std::int64_t eventId = 0;
  std::int64_t participantId = 0;
};

// {"event_id": n, "participant_id": n}; a JSON null reads as zeros.
Result<Pick> decodePick(std::string_view body) {
  // Decoded once as any value to recognise null, then again as an object. The zeros that null
  // yields are turned away by SaveWinner and SkipParticipant, so such a body ends as a validation
  // error.
  auto value = json::decode(body);
  if (!value) return fail(value.error());
  Pick p;
  if (value->is_null()) return p;
  auto obj = json::decodeObject(body);
  if (!obj) return fail(obj.error());
  auto eventId = json::getInt(*obj, "event_id");
  if (!eventId) return fail(eventId.error());
  auto participantId = json::getInt(*obj, "participant_id");
  if (!participantId) return fail(participantId.error());
  p.eventId = *eventId;
  p.participantId = *participantId;
  return p;
}

}  // namespace

void Handler::DrawRandomParticipant(Request& req, Response& res) const {
  if (!services_.draw) return notImplemented(res);
  auto eventId = parseInt64(req.param("eventID"));
  // Only a failed parse is refused: an event id of 0 goes on to the service, here and in the two
  // GET handlers below.
  if (!eventId) return http::sendError(res, Error::of(ErrValidation));
  // Declared ahead of the branches so that both kinds of draw share the error check and the answer
  // after them.
  Result<storage::Participant> drawn;
  // An absent limit and an empty one both mean a draw without a limit.
  if (auto limitText = req.query("limit"); limitText.empty()) {
    drawn = services_.draw->DrawRandomParticipant(req.ctx(), *eventId);
  } else {
    auto limit = parseInt64(limitText);
    // Accepts 1 up to and including kMaxDrawLimit. A limit of 0 is an error and does not mean "no
    // limit"; the parse check comes first because the comparisons dereference the result.
    if (!limit || *limit < 1 || *limit > service::kMaxDrawLimit) {
      return http::sendError(res, Error::of(ErrValidation));
    }
    drawn = services_.draw->DrawRandomParticipantLimited(req.ctx(), *eventId, *limit);
  }
  if (!drawn) return http::sendError(res, drawn.error());
  // Only the pool query's columns are filled; the unset optional ones are left out.
  http::sendJSON(res, 200, storage::toJson(*drawn));
}

void Handler::SaveWinner(Request& req, Response& res) const {
  if (!services_.draw) return notImplemented(res);
  auto pick = decodePick(req.body());
  if (!pick) return http::sendError(res, pick.error());
  // Zero serves as "not given", so both ids must be nonzero before anything is saved. Negative ids
  // are not caught here and reach the service.
  if (pick->eventId == 0 || pick->participantId == 0) {
    return http::sendError(res, Error::of(ErrValidation));
  }
  if (auto st = services_.draw->SaveWinner(req.ctx(), pick->eventId, pick->participantId); !st) {
    return http::sendError(res, st.error());
  }
  http::sendJSON(res, 200, bj::object{{"message", "Winner saved successfully"}});
}

void Handler::SkipParticipant(Request& req, Response& res) const {
  if (!services_.draw) return notImplemented(res);
  auto pick = decodePick(req.body());
  if (!pick) return http::sendError(res, pick.error());
  // The same test as in SaveWinner; keep the two alike, since both depend on decodePick turning a
  // null body into zeros.
  if (pick->eventId == 0 || pick->participantId == 0) {
    return http::sendError(res, Error::of(ErrValidation));
  }
  if (auto st = services_.draw->SkipParticipant(req.ctx(), pick->eventId, pick->participantId);
      !st) {
    return http::sendError(res, st.error());
  }
  http::sendJSON(res, 200, bj::object{{"message", "Participant skipped successfully"}});
}

void Handler::GetWinners(Request& req, Response& res) const {
  if (!services_.draw) return notImplemented(res);
  auto eventId = parseInt64(req.param("eventID"));
  if (!eventId) return http::sendError(res, Error::of(ErrValidation));
  auto winners = services_.draw->GetWinners(req.ctx(), *eventId);
  if (!winners) return http::sendError(res, winners.error());
  http::sendJSON(res, 200, storage::toJson(*winners));
}

void Handler::GetEligibleCount(Request& req, Response& res) const {
  if (!services_.draw) return notImplemented(res);
  auto eventId = parseInt64(req.param("eventID"));
  if (!eventId) return http::sendError(res, Error::of(ErrValidation));
  auto count = services_.draw->GetEligibleCount(req.ctx(), *eventId);
  if (!count) return http::sendError(res, count.error());
  // Wrapped in an object, so the client reads a "count" member and not a bare number.
  http::sendJSON(res, 200, bj::object{{"count", *count}});
}

}  // namespace evenko::api
