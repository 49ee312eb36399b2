// Synchronisation: the push and pull endpoints of the online instance and the manual
// trigger of an offline instance.

#include "api/handler.hpp"
#include "api/params.hpp"
#include "api/router.hpp"
#include "core/gzip.hpp"
#include "core/json.hpp"
#include "core/timefmt.hpp"
#include "http/respond.hpp"
#include "http/static_files.hpp"
#include "service/sync_service.hpp"

namespace evenko::api {

namespace {

// This server's clock, to the nanosecond, as the answer leaves: a venue sets its own clock
// by it (the Date header counts whole seconds only).
void stampClock(Response& res) { res.setHeader("X-Server-Time", formatRFC3339(nowUtc())); }

// The body a sync request carries: unpacked when gzip (venues send it so), as it is when
// plain (older venues). Unpacked, it may not grow past what a plain body may be.
Result<std::string_view> syncBody(const Request& req, std::string& unpacked) {
  const std::string_view coding = req.header("Content-Encoding");
  if (coding.empty() || str::equalFoldAscii(coding, "identity")) return req.body();
  if (!str::equalFoldAscii(coding, "gzip") && !str::equalFoldAscii(coding, "x-gzip")) {
    return fail(withDetail(ErrValidation, "unsupported Content-Encoding {}", coding));
  }
  auto body = gzipDecompress(req.body(), RouteLimits{}.syncBodyLimit);
  if (!body) return fail(body.error());
  unpacked = std::move(*body);
  return std::string_view(unpacked);
}

// A pull answer is compressed for a venue that takes gzip: tens of megabytes of JSON
// become a few over a mobile uplink.
void sendSyncAnswer(const Request& req, Response& res, std::string json) {
  json += '\n';
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Vary", "Accept-Encoding");
  if (json.size() > 256 && http::acceptsGzip(req)) {
    if (auto packed = gzipCompress(json)) {
      res.setHeader("Content-Encoding", "gzip");
      json = std::move(*packed);
    }
  }
  res.setStatus(200);
  res.setBody(std::move(json));
}

// One CSV field: quoted when it holds a separator, a quote or a line break; a field that a
// spreadsheet would take for a formula is written as text.
void appendCsv(std::string& out, std::string_view v) {
  std::string field(v);
  if (!field.empty() && std::string_view("=+-@").find(field.front()) != std::string_view::npos) {
    field.insert(field.begin(), '\'');
  }
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string timeText(const std::optional<SysTime>& t) { return t ? formatRFC3339(*t) : ""; }

}  // namespace

void Handler::SyncPush(Request& req, Response& res) const {
  if (!services_.sync) return notImplemented(res);
  std::string unpacked;
  auto body = syncBody(req, unpacked);
  if (!body) return http::sendError(res, body.error());
  auto push = service::openPushRequest(*body);
  if (!push) return http::sendError(res, join(Error::of(ErrValidation), push.error()));
  auto answer = services_.sync->AcceptPush(req.ctx(), *push);
  stampClock(res);
  if (!answer) return http::sendError(res, answer.error());
  http::sendJSONText(res, 200, service::encode(*answer));
}

void Handler::SyncPull(Request& req, Response& res) const {
  if (!services_.sync) return notImplemented(res);
  std::string unpacked;
  auto body = syncBody(req, unpacked);
  if (!body) return http::sendError(res, body.error());
  auto pull = service::decodePullRequest(*body);
  if (!pull) return http::sendError(res, join(Error::of(ErrValidation), pull.error()));
  // Both engines store the years 1 to 9999; a cursor outside them is no cursor of ours.
  static const SysTime kLast = *parseRFC3339("9999-12-31T23:59:59.999999999Z");
  if (pull->Since < zeroTime() || pull->Since > kLast) {
    return http::sendError(res,
                           withDetail(ErrValidation, "since must lie within the years 1 to 9999"));
  }
  auto answer = services_.sync->ServePull(req.ctx(), pull->InstanceID, pull->Since);
  stampClock(res);
  if (!answer) return http::sendError(res, answer.error());
  sendSyncAnswer(req, res, std::move(*answer));
}

// The run goes on the sync service's thread and the answer is finished from there: no
// worker waits for it. A trigger while a run goes on waits for that run; a client that
// goes away withdraws, and a run nobody waits for any more is cancelled.
void Handler::SyncTrigger(Request& req, Response& res) const {
  if (!services_.sync) return notImplemented(res);
  service::SyncService* sync = services_.sync;
  http::Responder answer = res.defer();
  const auto ticket = sync->Trigger(req.ctx().deadline(), [answer](Status st) {
    answer.finish([st = std::move(st)](Response& res) {
      if (!st) {
        // A fault of the link to the online instance is a bad gateway, not this request's.
        if (st.error().is(ErrSyncFailed)) {
          return http::sendError(res, join(Error::of(ErrSyncFailed), st.error()));
        }
        return http::sendError(res, st.error());
      }
      http::sendJSON(res, 200, boost::json::object{{"message", "Synchronization completed"}});
    });
  });
  answer.onAbandon([sync, ticket] { sync->Withdraw(ticket); });
}

void Handler::SyncStatus(Request& req, Response& res) const {
  if (!services_.sync) return notImplemented(res);
  auto status = services_.sync->LinkStatus(req.ctx());
  if (!status) return http::sendError(res, status.error());
  http::sendJSON(res, 200, std::move(*status));
}

void Handler::SyncConflicts(Request& req, Response& res) const {
  if (!services_.sync) return notImplemented(res);
  std::optional<std::int64_t> eventId, carEventId;
  for (auto [name, into] :
       {std::pair{"event_id", &eventId}, std::pair{"car_event_id", &carEventId}}) {
    const std::string text = req.query(name);
    if (text.empty()) continue;
    auto id = parseInt64(text);
    if (!id || *id <= 0) {
      return http::sendError(res, withDetail(ErrValidation, "invalid {}", name));
    }
    *into = *id;
  }
  if (!eventId == !carEventId) {
    return http::sendError(res, withDetail(ErrValidation, "give either event_id or car_event_id"));
  }
  auto rows = services_.sync->ConflictReport(req.ctx(), eventId, carEventId);
  if (!rows) return http::sendError(res, rows.error());
  if (req.query("format") == "csv") {
    std::string csv =
        "kind,key,first_instance,first_at,first_detail,second_instance,second_at,"
        "second_detail\r\n";
    for (const auto& r : *rows) {
      const std::string fields[] = {r.Kind,
                                    r.Key,
                                    r.First.Instance,
                                    timeText(r.First.At),
                                    r.First.Detail,
                                    r.Second.Instance,
                                    timeText(r.Second.At),
                                    r.Second.Detail};
      for (const std::string& v : fields) {
        appendCsv(csv, v);
        csv += ',';
      }
      csv.back() = '\r';
      csv += '\n';
    }
    res.setHeader("Content-Type", "text/csv; charset=utf-8");
    res.setHeader(
        "Content-Disposition",
        fmt::format("attachment; filename=\"sync-conflicts-{}{}.csv\"",
                    carEventId ? "car-show-" : "event-", carEventId ? *carEventId : *eventId));
    res.setStatus(200);
    res.setBody(std::move(csv));
    return;
  }
  auto side = [](const storage::Repo::ConflictSide& s) {
    return boost::json::object{
        {"instance", s.Instance},
        {"at", s.At ? boost::json::value(formatRFC3339(*s.At)) : boost::json::value(nullptr)},
        {"detail", s.Detail}};
  };
  boost::json::array list;
  for (const auto& r : *rows) {
    list.push_back(boost::json::object{
        {"kind", r.Kind}, {"key", r.Key}, {"first", side(r.First)}, {"second", side(r.Second)}});
  }
  http::sendJSON(res, 200, boost::json::object{{"conflicts", std::move(list)}});
}

}  // namespace evenko::api
