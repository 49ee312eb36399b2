// Synchronisation: the push and pull endpoints of the online instance and the manual
// trigger of an offline instance.

#include "api/handler.hpp"
#include "api/params.hpp"
#include "core/json.hpp"
#include "http/respond.hpp"
#include "service/sync_service.hpp"

namespace evenko::api {

void Handler::SyncPush(Request& req, Response& res) const {
  if (!services_.sync) return notImplemented(res);
  auto push = service::openPushRequest(req.body());
  if (!push) return http::sendError(res, join(Error::of(ErrValidation), push.error()));
  auto answer = services_.sync->AcceptPush(req.ctx(), *push);
  if (!answer) return http::sendError(res, answer.error());
  http::sendJSONText(res, 200, service::encode(*answer));
}

void Handler::SyncPull(Request& req, Response& res) const {
  if (!services_.sync) return notImplemented(res);
  auto pull = service::decodePullRequest(req.body());
  if (!pull) return http::sendError(res, join(Error::of(ErrValidation), pull.error()));
  auto answer = services_.sync->ServePull(req.ctx(), pull->InstanceID, pull->Since);
  if (!answer) return http::sendError(res, answer.error());
  http::sendJSONText(res, 200, std::move(*answer));
}

void Handler::SyncTrigger(Request& req, Response& res) const {
  if (!services_.sync) return notImplemented(res);
  if (auto st = services_.sync->Run(req.ctx()); !st) return http::sendError(res, st.error());
  http::sendJSON(res, 200, boost::json::object{{"message", "Synchronization completed"}});
}

}  // namespace evenko::api
