// Tickets: the check-in scan at the entrance and the ticket as a PDF download.

#include "api/handler.hpp"
#include "core/ticket_code.hpp"
#include "api/params.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "http/respond.hpp"
#include "log/log.hpp"
#include "service/barcode_service.hpp"
#include "service/event_service.hpp"
#include "storage/records.hpp"

namespace evenko::api {

namespace {

namespace bj = boost::json;

// The defaults, an empty code and event 0, are the very values ScanBarcode refuses, so a form
// nobody filled in ends as a validation error.
struct ScanForm {
  std::string barcode;
  std::int64_t eventId = 0;
};

// Parses the body twice: once to tell a JSON null from other values, once as an object. A null
// gives the default form without an error; {"barcode": "A1", "event_id": 7} gives "A1" and 7.
Result<ScanForm> decodeScan(std::string_view body) {
  auto value = json::decode(body);
  if (!value) return fail(value.error());
  ScanForm f;
  if (value->is_null()) return f;
  auto obj = json::decodeObject(body);
  if (!obj) return fail(obj.error());
  auto code = json::getString(*obj, "barcode");
  if (!code) return fail(code.error());
  auto eventId = json::getInt(*obj, "event_id");
  if (!eventId) return fail(eventId.error());
  f.barcode = std::move(*code);
  f.eventId = *eventId;
  return f;
}

}  // namespace

// Checks the form, then the caller's right to the event, then lets the barcode service check the
// ticket and mark it used in one call. The answer is 200 for a fresh check-in, 410 for a deleted
// participant, 409 for another refusal of a known barcode, and otherwise the error itself.
void Handler::ScanBarcode(Request& req, Response& res) const {
  if (!services_.barcodes || !services_.events) return notImplemented(res);
  auto form = decodeScan(req.body());
  if (!form) return http::sendError(res, form.error());
  // Emptiness is judged before trimming: a code of spaces is looked up as "" and is
  // simply not found.
  if (form->barcode.empty() || form->eventId == 0) {
    return http::sendError(res, Error::of(ErrValidation));
  }
  // Gate pass holders reach this route too, and the event is named in the body, so the check can
  // only be made here, and must precede the check-in, which changes the ticket.
  if (!http::mayActFor(req.ctx(), form->eventId)) return refuseOtherEvent(res);
  // As a scanner typed it on whatever keyboard layout, or a person read it out in groups.
  const std::string code = normalizeTicketCode(form->barcode);
  const auto& ctx = req.ctx();
  auto checkIn = services_.barcodes->ValidateAndUseBarcode(ctx, form->eventId, code);
  if (!checkIn.error) {
    // Must come before the answer below, which dereferences participant and event.
    if (checkIn.readError) return http::sendError(res, *checkIn.readError);
    return http::sendJSON(res, 200,
                          bj::object{{"message", "Participant marked as visited"},
                                     {"status", "ok"},
                                     {"participant", storage::toJson(*checkIn.participant)},
                                     {"event", storage::toJson(*checkIn.event)}});
  }
  const Error& err = *checkIn.error;
  // An error together with a barcode means the code was found but the check-in refused.
  if (checkIn.barcode) {
    // Answers with the refusal, not the read error, and keeps the dereferences below to cases
    // where the read succeeded.
    if (checkIn.readError) return http::sendError(res, err);
    bool deleted = err.is(ErrParticipantDeleted);
    return http::sendJSON(
        res, deleted ? 410 : 409,
        bj::object{{"error", deleted ? "Участник был удален" : "Участник уже зарегистрирован!"},
                   {"status", deleted ? "deleted" : "already_used"},
                   {"participant", storage::toJson(*checkIn.participant)},
                   {"event", storage::toJson(*checkIn.event)}});
  }
  if (err.is(ErrNotFound)) {
    // Names the normalised code that was looked up, which can differ from what was scanned.
    http::sendError(res, withDetail(ErrNotFound, "barcode not found for event_id {} and code {}",
                                    form->eventId, code));
    log::warn(ctx, "barcode not found on scan", {{"event_id", form->eventId}, {"code", code}});
    return;
  }
  http::sendError(res, err);
}

// Public: the event id and the code are the only keys. Tickets of soft-deleted
// registrations still download.
void Handler::DownloadTicketPDF(Request& req, Response& res) const {
  if (!services_.barcodes || !services_.events) return notImplemented(res);
  auto eventId = parseInt64(req.param("eventID"));
  if (!eventId) return http::sendError(res, Error::of(ErrValidation));
  const std::string code = normalizeTicketCode(req.param("code"));
  if (code.empty()) return http::sendError(res, Error::of(ErrValidation));
  // A ticket is the bearer's entry: a client that keeps naming unknown codes is guessing.
  const std::string from = client(req);
  const auto& ctx = req.ctx();
  // Counts the request before the lookup and gives it back unless the code proves unknown, so
  // parallel guesses cannot all pass uncounted. The result is an error, a time to wait, or empty,
  // meaning go on.
  auto wait = guards_->unknownTicketCodes.take(ctx, from);
  if (!wait) return http::sendError(res, wait.error());
  if (*wait) return http::sendTooMany(res, "too many unknown ticket codes", **wait);
  auto found = services_.barcodes->GetTicketWithEvent(ctx, *eventId, code);
  if (!found) {
    // Only an unknown code keeps its count; another failure says nothing about guessing.
    if (!found.error().is(ErrNotFound)) guards_->unknownTicketCodes.giveBack(ctx, from);
    return http::sendError(res, found.error());
  }
  // Given back before the PDF is made, so a failure there costs the client nothing.
  guards_->unknownTicketCodes.giveBack(ctx, from);
  // References into found, which must stay alive until the file name is written.
  const auto& [ticket, event] = *found;
  auto pdf = services_.barcodes->GenerateTicketPDF(ticket, event);
  if (!pdf) return http::sendError(res, wrap(pdf.error(), "generate pdf ticket"));
  res.setStatus(200);
  res.setHeader("Content-Type", "application/pdf");
  res.setHeader("Content-Disposition",
                fmt::format("attachment; filename=\"ticket-{}.pdf\"", ticket.Code));
  // The size has to be read before the next line moves the PDF away.
  res.setHeader("Content-Length", std::to_string(pdf->size()));
  res.setBody(std::move(*pdf));
}

}  // namespace evenko::api
