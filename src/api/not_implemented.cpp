// Handlers whose features are not built yet. Each moves to its area's file when its
// service arrives; until then the route exists and answers 501.

#include "api/handler.hpp"
#include "api/params.hpp"
#include "http/respond.hpp"

namespace evenko::api {

// Car shows and voting.
void Handler::ListCarEvents(Request&, Response& res) const { notImplemented(res); }
void Handler::GetActiveCarEvent(Request&, Response& res) const { notImplemented(res); }
void Handler::CreateCarEvent(Request&, Response& res) const { notImplemented(res); }
void Handler::UpdateCarEvent(Request&, Response& res) const { notImplemented(res); }
void Handler::DeleteCarEvent(Request&, Response& res) const { notImplemented(res); }
void Handler::GenerateCarQRs(Request&, Response& res) const { notImplemented(res); }
void Handler::ListCarQRs(Request&, Response& res) const { notImplemented(res); }
void Handler::UpdateCarQR(Request&, Response& res) const { notImplemented(res); }
void Handler::DeleteCarQR(Request&, Response& res) const { notImplemented(res); }
void Handler::GetCarQRPrintPNG(Request&, Response& res) const { notImplemented(res); }
void Handler::GetCarResults(Request&, Response& res) const { notImplemented(res); }
void Handler::PostCarDraw(Request&, Response& res) const { notImplemented(res); }
void Handler::GetCarWinner(Request&, Response& res) const { notImplemented(res); }
void Handler::GetCarEventManagerQR(Request&, Response& res) const { notImplemented(res); }
void Handler::GetVoteCar(Request&, Response& res) const { notImplemented(res); }
void Handler::PostVoteCar(Request&, Response& res) const { notImplemented(res); }
void Handler::GetCarQRPhoto(Request&, Response& res) const { notImplemented(res); }

}  // namespace evenko::api
