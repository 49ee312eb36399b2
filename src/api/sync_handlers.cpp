// Synchronisation: the push and pull endpoints of the online instance and the manual
// trigger of an offline instance.

#include "api/handler.hpp"
#include "api/params.hpp"
#include "core/json.hpp"
#include "http/respond.hpp"
#include "service/sync_service.hpp"

namespace evenko::api {

namespace {

// This server's clock, to the nanosecond, as the answer leaves: a venue sets its own clock
// by it (the Date header counts whole seconds only).
void stampClock(Response& res) { res.setHeader("X-Server-Time", formatRFC3339(nowUtc())); }

}  // namespace

void Handler::SyncPush(Request& req, Response& res) const {
  if (!services_.sync) return notImplemented(res);
  auto push = service::openPushRequest(req.body());
  if (!push) return http::sendError(res, join(Error::of(ErrValidation), push.error()));
  auto answer = services_.sync->AcceptPush(req.ctx(), *push);
  stampClock(res);
  if (!answer) return http::sendError(res, answer.error());
  http::sendJSONText(res, 200, service::encode(*answer));
}

void Handler::SyncPull(Request& req, Response& res) const {
  if (!services_.sync) return notImplemented(res);
  auto pull = service::decodePullRequest(req.body());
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
  http::sendJSONText(res, 200, std::move(*answer));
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
