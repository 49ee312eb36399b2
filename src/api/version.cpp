#include "app/version.hpp"

#include "api/handler.hpp"
#include "http/respond.hpp"

namespace evenko::api {

// /api/version and /api/health: the build and the instance; nothing else is checked.
void Handler::GetVersion(Request&, Response& res) const {
  namespace bj = boost::json;
  http::sendJSON(res, 200,
                 bj::object{
                     {"build_time", version::BuildTime},
                     {"commit", version::CommitSHA},
                     {"instance_id", bj::string(settings_.instanceID)},
                     {"instance_type", bj::string(settings_.instanceType)},
                     {"version", version::Version},
                 });
}

// The same answer as /version: monitoring and load balancers ask here.
void Handler::Health(Request& req, Response& res) const { GetVersion(req, res); }

}  // namespace evenko::api
