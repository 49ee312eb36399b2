// Car shows, management side: shows, sticker batches, the cards' description and photo,
// and the QR images to print.

#include "api/handler.hpp"
#include "api/params.hpp"
#include "core/json.hpp"
#include "http/multipart.hpp"
#include "http/respond.hpp"
#include "service/car_event_service.hpp"
#include "service/qr_image.hpp"
#include "storage/records.hpp"

namespace evenko::api {

namespace {

// Turns HTTP requests about car shows into calls on services_.cars, and the results into
// responses. Each handler answers notImplemented when that service is absent, then reads the path,
// query or body and returns at the first failure, so a refused request never reaches the service.
// Reads answer 200 with JSON or image bytes, creations 201, changes and deletions 204 without a
// body. The two QR image handlers build their address on publicHost and draw it through
// writeQRPng, both at this one size.
constexpr int kStickerImageSize = 600;

// The defaults double as the answer for a JSON null body: empty texts and an inactive show.
struct CarEventReq {
  std::string name, description;
  bool isActive = false;
};

// Decodes the body twice: first as any JSON value, so that a bare null can be told from an object,
// then as an object to read its members. The fields are moved into the result only after all three
// have been read, so a failure returns its error and no half-filled request.
Result<CarEventReq> decodeCarEventReq(std::string_view body) {
  auto value = json::decode(body);
  if (!value) return fail(value.error());
  CarEventReq r;
  if (value->is_null()) return r;
  auto obj = json::decodeObject(body);
  if (!obj) return fail(obj.error());
  auto name = json::getText(*obj, "name");
  if (!name) return fail(name.error());
  // Uses the Lines::Many mode, as UpdateCarQR does for a card's text; the name above keeps
  // getText's default.
  auto description = json::getText(*obj, "description", str::Lines::Many);
  if (!description) return fail(description.error());
  // Read for creation too, so a member that getBool refuses fails the request even though
  // CreateCarEvent does not use the value.
  auto active = json::getBool(*obj, "is_active");
  if (!active) return fail(active.error());
  r.name = std::move(*name);
  r.description = std::move(*description);
  r.isActive = *active;
  return r;
}

// The base address put into QR codes: the configured one, else what the request came to.
std::string publicHost(const Settings& settings, const Request& req) {
  // Returned as it stands. The callers append a path that begins with a slash, so a setting that
  // ends in one puts two in the printed address.
  if (!settings.publicBaseURL.empty()) return settings.publicBaseURL;
  std::string_view scheme = req.header("X-Forwarded-Proto");
  if (scheme.empty()) scheme = "http";  // the server speaks plain HTTP; TLS ends before it
  // Scheme and host fall back separately: with X-Forwarded-Proto "https" and no X-Forwarded-Host,
  // the result joins https with the Host header.
  std::string_view host = req.header("X-Forwarded-Host");
  if (host.empty()) host = req.header("Host");
  return fmt::format("{}://{}", scheme, host);
}

// The image is made before the response is touched, so a failure can still go out as an ordinary
// error without the PNG headers.
void writeQRPng(Response& res, const std::string& text) {
  auto png = service::qrPNG(text, kStickerImageSize);
  if (!png) return http::sendError(res, png.error());
  res.setStatus(200);
  res.setHeader("Content-Type", "image/png");
  // A browser may show its own copy for 300 seconds, so a changed base address can take five
  // minutes to appear in an image it has already loaded; "private" keeps shared caches from
  // storing it.
  res.setHeader("Cache-Control", "private, max-age=300");
  res.setBody(std::move(*png));
}

}  // namespace

void Handler::ListCarEvents(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto list = services_.cars->List(req.ctx());
  if (!list) return http::sendError(res, list.error());
  http::sendJSON(res, 200, storage::toJson(*list));
}

void Handler::GetActiveCarEvent(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto active = services_.cars->GetActive(req.ctx());
  if (!active) return http::sendError(res, active.error());
  http::sendJSON(res, 200, storage::toJson(*active));
}

void Handler::CreateCarEvent(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto body = decodeCarEventReq(req.body());
  if (!body) return http::sendError(res, body.error());
  // Only the two texts are passed on: is_active in the body has no effect here, and a show is
  // switched on or off through UpdateCarEvent.
  auto made = services_.cars->Create(req.ctx(), body->name, body->description);
  if (!made) return http::sendError(res, made.error());
  http::sendJSON(res, 201, storage::toJson(*made));
}

void Handler::UpdateCarEvent(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto id = parseCarIDParam(req, "id");
  if (!id) return http::sendError(res, id.error());
  auto body = decodeCarEventReq(req.body());
  if (!body) return http::sendError(res, body.error());
  // All three values are sent together, so this replaces the show's fields and is no partial edit.
  // A null body arrives here as empty texts and false, since this handler does not check for an
  // empty name.
  if (auto st = services_.cars->Update(req.ctx(), *id, body->name, body->description,
                                       body->isActive);
      !st) {
    return http::sendError(res, st.error());
  }
  res.setStatus(204);
}

void Handler::DeleteCarEvent(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto id = parseCarIDParam(req, "id");
  if (!id) return http::sendError(res, id.error());
  if (auto st = services_.cars->Delete(req.ctx(), *id); !st) {
    return http::sendError(res, st.error());
  }
  res.setStatus(204);
}

void Handler::GenerateCarQRs(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto id = parseCarIDParam(req, "id");
  if (!id) return http::sendError(res, id.error());
  auto count = parseInt64(req.query("count"));
  // Only the lower bound is checked here: 0 and -5 get the validation error, while a large count
  // goes on to GenerateBlankQRs unchanged. The test for a failed parse must stay first, because
  // the second half dereferences the result.
  if (!count || *count <= 0) {
    return http::sendError(res,
                           withDetail(ErrValidation, "count query param required (positive int)"));
  }
  auto made = services_.cars->GenerateBlankQRs(req.ctx(), *id, *count);
  if (!made) return http::sendError(res, made.error());
  http::sendJSON(res, 201, storage::toJson(*made));
}

void Handler::ListCarQRs(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto id = parseCarIDParam(req, "id");
  if (!id) return http::sendError(res, id.error());
  auto list = services_.cars->ListQRs(req.ctx(), *id);
  if (!list) return http::sendError(res, list.error());
  http::sendJSON(res, 200, storage::toJson(*list));
}

void Handler::UpdateCarQR(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto id = parseCarIDParam(req, "id");
  if (!id) return http::sendError(res, id.error());
  // The body is bounded by the route (3 MiB); over it, or unreadable, it is one answer.
  const auto malformed = withDetail(ErrValidation, "multipart form too large or malformed");
  // Tested before the parse, so an oversized body is refused without being searched for parts.
  if (req.bodyTooLarge()) return http::sendError(res, malformed);
  auto form = http::MultipartForm::parse(req.header("Content-Type"), req.body());
  if (!form) return http::sendError(res, malformed);
  // Stays empty when the form has no "photo" part. A part with no bytes gives a present but empty
  // string instead, so UpdateQR can tell the two cases apart.
  std::optional<std::string> photo;
  if (const http::FormPart* part = form->part("photo")) photo = std::string(part->body);
  const std::string_view description = form->value("description");
  // Form text does not go through json::getText, so the character check is made here, before
  // anything is stored.
  if (str::hasControlChar(description, str::Lines::Many)) {
    return http::sendError(
        res, withDetail(ErrValidation, "description contains a control character"));
  }
  if (auto st = services_.cars->UpdateQR(req.ctx(), *id, std::string(description), photo);
      !st) {
    return http::sendError(res, st.error());
  }
  res.setStatus(204);
}

void Handler::DeleteCarQR(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto id = parseCarIDParam(req, "id");
  if (!id) return http::sendError(res, id.error());
  if (auto st = services_.cars->DeleteQR(req.ctx(), *id); !st) {
    return http::sendError(res, st.error());
  }
  res.setStatus(204);
}

void Handler::GetCarQRPhoto(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto photo = services_.cars->GetQRPhoto(req.ctx(), req.param("token"));
  if (!photo) return http::sendError(res, photo.error());
  res.setStatus(200);
  res.setHeader("Content-Type", photo->contentType);
  // After a card's photo is replaced, a browser that has loaded the old one may keep showing it
  // for up to a minute.
  res.setHeader("Cache-Control", "private, max-age=60");
  // Moves the bytes out of the result, so photo->bytes must not be read after this line.
  res.setBody(std::move(photo->bytes));
}

void Handler::GetCarQRPrintPNG(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  const std::string_view token = req.param("token");
  // The record itself is not used: the lookup is there so that a token the service does not find
  // gets its error instead of a printable code. For the token "ab12" the code holds the public
  // address followed by /vote-car/ab12.
  auto qr = services_.cars->GetQRByToken(req.ctx(), token);
  if (!qr) return http::sendError(res, qr.error());
  writeQRPng(res, fmt::format("{}/vote-car/{}", publicHost(settings_, req), token));
}

void Handler::GetCarEventManagerQR(Request& req, Response& res) const {
  if (!services_.cars) return notImplemented(res);
  auto id = parseCarIDParam(req, "id");
  if (!id) return http::sendError(res, id.error());
  // Unlike the sticker image, this makes no lookup: an id that parses is enough. Id 7 gives a path
  // of /auto/event/7/admin-scan.
  writeQRPng(res, fmt::format("{}/auto/event/{}/admin-scan", publicHost(settings_, req), *id));
}

}  // namespace evenko::api
