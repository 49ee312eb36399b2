// Events: the list, the active event, creation, change, deletion and statistics.

#include "api/handler.hpp"
#include "api/params.hpp"
#include "core/json.hpp"
#include "http/respond.hpp"
#include "service/event_service.hpp"
#include "storage/records.hpp"

namespace evenko::api {

namespace {

namespace bj = boost::json;

// A time member: absent or null is the zero time; anything but RFC 3339 text is a
// validation error carrying the parser's message.
Result<SysTime> getTime(const bj::object& o, std::string_view key) {
  // One lookup serves all three time members, and the same iterator gives both the presence test
  // and the value.
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return zeroTime();
  if (!it->value().is_string()) {
    // The offending value is written back as JSON text, so a starts_at of 5 reads "parsing time 5:
    // input is not a JSON string".
    return fail(withDetail(ErrValidation, "parsing time {}: input is not a JSON string",
                           bj::serialize(it->value())));
  }
  auto t = parseRFC3339(std::string_view(it->value().as_string()));
  if (!t) return fail(join(Error::of(ErrValidation), t.error()));
  return *t;
}

// The event record as JSON; other members are ignored and a JSON null reads as an
// empty event.
Result<storage::Event> decodeEvent(std::string_view body) {
  // The body is decoded twice: first as any JSON value, so that null can be told apart, then as an
  // object, whose error is returned as it stands.
  auto value = json::decode(body);
  if (!value) return fail(value.error());
  storage::Event e;
  if (value->is_null()) return e;
  auto obj = json::decodeObject(body);
  if (!obj) return fail(obj.error());
  auto id = json::getInt(*obj, "id");
  if (!id) return fail(id.error());
  auto name = json::getText(*obj, "name");
  if (!name) return fail(name.error());
  // The description is the one text read with Lines::Many; name and series use the default of
  // getText.
  auto description = json::getText(*obj, "description", str::Lines::Many);
  if (!description) return fail(description.error());
  auto series = json::getText(*obj, "series");
  if (!series) return fail(series.error());
  auto isActive = json::getBool(*obj, "is_active");
  if (!isActive) return fail(isActive.error());
  auto registration = json::getBool(*obj, "registration_enabled");
  if (!registration) return fail(registration.error());
  auto count = json::getInt(*obj, "participants_count");
  if (!count) return fail(count.error());
  auto startsAt = getTime(*obj, "starts_at");
  if (!startsAt) return fail(startsAt.error());
  auto createdAt = getTime(*obj, "created_at");
  if (!createdAt) return fail(createdAt.error());
  auto updatedAt = getTime(*obj, "updated_at");
  if (!updatedAt) return fail(updatedAt.error());
  // The record is filled only after each member has been read, so a failure returns just the
  // error. The order of the reads decides which error a client with several bad members sees: id
  // comes first, updated_at last.
  e.ID = *id;
  e.Name = std::move(*name);
  e.Description = std::move(*description);
  e.StartsAt = *startsAt;
  e.Series = std::move(*series);
  e.IsActive = *isActive;
  e.RegistrationEnabled = *registration;
  e.ParticipantsCount = *count;
  e.CreatedAt = *createdAt;
  e.UpdatedAt = *updatedAt;
  return e;
}

}  // namespace

// Empty query values are skipped, so "?series=" acts like no series at all and the filter keeps
// its default.
void Handler::Events(Request& req, Response& res) const {
  if (!services_.events) return notImplemented(res);
  storage::EventFilters filters;
  if (auto series = req.query("series"); !series.empty()) filters.Series = std::move(series);
  if (auto search = req.query("search"); !search.empty()) filters.Search = std::move(search);
  if (auto sortBy = req.query("sort_by"); !sortBy.empty()) filters.SortBy = std::move(sortBy);
  filters.SortDesc = true;
  // Only the exact text "false" turns the order round; "0" or "False" still sorts descending, as
  // does leaving the parameter out.
  if (auto desc = req.query("sort_desc"); !desc.empty()) filters.SortDesc = desc != "false";
  auto events = services_.events->Events(req.ctx(), &filters);
  if (!events) return http::sendError(res, events.error());
  http::sendJSON(res, 200, storage::toJson(*events));
}

void Handler::ActiveEvent(Request& req, Response& res) const {
  if (!services_.events) return notImplemented(res);
  auto event = services_.events->ActiveEvent(req.ctx());
  if (!event) return http::sendError(res, event.error());
  http::sendJSON(res, 200, storage::toJson(*event));
}

// Checks nothing beyond what decodeEvent does: the whole record, a sent id included, goes to the
// service. The answer is the record the service returns, not the one that was sent.
void Handler::CreateEvent(Request& req, Response& res) const {
  if (!services_.events) return notImplemented(res);
  auto event = decodeEvent(req.body());
  if (!event) return http::sendError(res, event.error());
  auto created = services_.events->Create(req.ctx(), *event);
  if (!created) return http::sendError(res, created.error());
  http::sendJSON(res, 201, storage::toJson(*created));
}

// The event to change is named by the id in the body, not by the path. The service receives a
// whole record with no word on which members were sent, so a missing starts_at arrives as the zero
// time.
void Handler::UpdateEvent(Request& req, Response& res) const {
  if (!services_.events) return notImplemented(res);
  auto event = decodeEvent(req.body());
  if (!event) return http::sendError(res, event.error());
  // An id of 0 stands for "not given" and is refused before the service is called.
  if (event->ID == 0) {
    return http::sendError(res, withDetail(ErrValidation, "event ID is required"));
  }
  auto stored = services_.events->Update(req.ctx(), *event);
  if (!stored) return http::sendError(res, stored.error());
  http::sendJSON(res, 200, storage::toJson(*stored));
}

// The id comes from the query string. An empty one fails in parseInt64 and is answered as a
// validation error with the text `parsing "": invalid syntax`. Success sets the status and sends
// no body.
void Handler::DeleteEvent(Request& req, Response& res) const {
  if (!services_.events) return notImplemented(res);
  auto id = parseInt64(req.query("id"));
  if (!id) return http::sendError(res, join(Error::of(ErrValidation), id.error()));
  if (auto st = services_.events->Delete(req.ctx(), *id); !st) {
    return http::sendError(res, st.error());
  }
  res.setStatus(200);
}

// The id has to be parsed before mayActFor can compare it with the session's event, and that check
// has to come before the service call, or a gate session could read the figures of another event.
void Handler::GetEventStats(Request& req, Response& res) const {
  if (!services_.events) return notImplemented(res);
  auto id = parseInt64(req.param("id"));
  if (!id) return http::sendError(res, Error::of(ErrValidation));
  if (!http::mayActFor(req.ctx(), *id)) return refuseOtherEvent(res);
  auto stats = services_.events->GetEventStats(req.ctx(), *id);
  if (!stats) return http::sendError(res, stats.error());
  http::sendJSON(res, 200, service::toJson(*stats));
}

}  // namespace evenko::api
