// Handlers whose features are not built yet. Each moves to its area's file when its
// service arrives; until then the route exists and answers 501.

#include "api/handler.hpp"
#include "api/params.hpp"
#include "http/respond.hpp"

namespace evenko::api {

// Car shows: results, draws and voting.
void Handler::GetCarResults(Request&, Response& res) const { notImplemented(res); }
void Handler::PostCarDraw(Request&, Response& res) const { notImplemented(res); }
void Handler::GetCarWinner(Request&, Response& res) const { notImplemented(res); }
void Handler::GetVoteCar(Request&, Response& res) const { notImplemented(res); }
void Handler::PostVoteCar(Request&, Response& res) const { notImplemented(res); }

}  // namespace evenko::api
