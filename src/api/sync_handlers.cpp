// Synchronisation: the push and pull endpoints of the online instance and the manual
// trigger of an offline instance.

#include "api/handler.hpp"
#include "api/params.hpp"
#include "api/router.hpp"
#include "core/gzip.hpp"
#include "core/json.hpp"
#include "http/static_files.hpp"
#include "http/respond.hpp"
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
    return http::sendError(
        res, withDetail(ErrValidation, "since must lie within the years 1 to 9999"));
  }
  auto answer = services_.sync->ServePull(req.ctx(), pull->InstanceID, pull->Since);
  stampClock(res);
  if (!answer) return http::sendError(res, answer.error());
  sendSyncAnswer(req, res, std::move(*answer));
}

void Handler::SyncTrigger(Request& req, Response& res) const {
  if (!services_.sync) return notImplemented(res);
  if (auto st = services_.sync->Run(req.ctx()); !st) {
    // A fault of the link to the online instance is a bad gateway, not this request's.
    if (st.error().is(ErrSyncFailed)) {
      return http::sendError(res, join(Error::of(ErrSyncFailed), st.error()));
    }
    return http::sendError(res, st.error());
  }
  http::sendJSON(res, 200, boost::json::object{{"message", "Synchronization completed"}});
}

}  // namespace evenko::api
