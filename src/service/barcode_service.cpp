/*
 * Makes ticket codes with their QR images, stores tickets, and checks visitors in by code.
 * NewTicket draws a code and renders it, and StoreTicket inserts the result, returning to
 * NewTicket whenever the code turns out to be taken. A scan is settled by a single repository
 * call; what is read after it only explains a refusal. The service keeps no state between calls
 * beyond its fixed settings and the repository reference.
 */
#include "service/barcode_service.hpp"

#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "service/qr_image.hpp"
#include "storage/db.hpp"

namespace evenko::service {

// An empty std::function would throw when called, so it is replaced here and digits_ can be called
// without a check.
BarcodeService::BarcodeService(std::string instanceID, storage::Repo& repo, CodeDigits digits)
    : instanceID_(std::move(instanceID)),
      repo_(repo),
      digits_(digits ? std::move(digits) : CodeDigits(random::digits)) {}

// For instance id "msk-1", event 7 and digits "0123456789" the code is "M0070123456789", 14
// characters. Three is only the minimum width of the event part: event 1234 gives 15 characters.
Result<std::string> BarcodeService::GenerateCode(std::int64_t eventId) const {
  // Must precede front(), which is undefined on an empty string.
  if (instanceID_.empty()) {
    return fail(wrap(Error::msg("instance_id cannot be empty"), "format instance_id"));
  }
  char instance = instanceID_.front();
  // Plain ASCII arithmetic, so the process locale cannot change the codes.
  if (instance >= 'a' && instance <= 'z') instance = static_cast<char>(instance - 'a' + 'A');
  if (!((instance >= 'A' && instance <= 'Z') || (instance >= '0' && instance <= '9'))) {
    // The byte is taken as the character of that code point (Latin-1), upper-cased.
    char32_t shown = static_cast<unsigned char>(instance);
    // In Latin-1 these lower-case letters sit 0x20 above their capitals, so 0xE9 becomes 0xC9;
    // 0xF7 is the division sign and has no case. The result is used only in the error text.
    if ((shown >= 0xE0 && shown <= 0xFE && shown != 0xF7)) shown -= 0x20;
    std::string text;
    str::appendRune(text, shown);
    return fail(wrap(Error::msg("instance_id must be alphanumeric, got: " + text),
                     "format instance_id"));
  }
  // A negative id would also put a sign into the code: -5 formats as "-05".
  if (eventId <= 0) {
    return fail(wrap(Error::msg(fmt::format("event_id must be positive, got: {}", eventId)),
                     "format event_id"));
  }
  return fmt::format("{}{:03d}{}", instance, eventId, digits_(kCodeRandomDigits));
}

Result<std::string> BarcodeService::GenerateBarcodeImage(const storage::Barcode& b) const {
  return qrPNG(b.Code, kQRImageSize);
}

Result<storage::Barcode> BarcodeService::NewTicket(std::int64_t eventId) const {
  storage::Barcode b;
  b.EventID = eventId;
  auto code = GenerateCode(eventId);
  if (!code) return fail(wrap(code.error(), "generate code"));
  b.Code = std::move(*code);
  // The image encodes b.Code, so the code has to be in place before this call.
  auto png = GenerateBarcodeImage(b);
  if (!png) return fail(wrap(png.error(), "generate barcode image"));
  b.B64Image = base64::encode(*png);
  return b;
}

// The ticket is taken by value because a collision rewrites its code and image. Apart from a
// stored ticket, the loop ends only on another kind of error or on the attempt limit.
Result<storage::Barcode> BarcodeService::StoreTicket(const Context& ctx, storage::Repo& repo,
                                                     storage::Barcode ticket,
                                                     std::int64_t participantId,
                                                     const std::string& email,
                                                     bool mailed) const {
  ticket.ParticipantID = participantId;
  ticket.ParticipantEmail = email;
  ticket.EmailStatus = mailed ? "pending" : "sent";
  for (int attempt = 1;; ++attempt) {
    auto st = repo.CreateBarcode(ctx, ticket);
    if (st) return ticket;
    // Only a uniqueness conflict can be cured by a new code; repeating the insert after another
    // failure would just hide its cause.
    if (!st.error().is(storage::ErrUniqueViolation)) {
      return fail(wrap(st.error(), "create barcode"));
    }
    // Tested before a replacement is made: with a limit of 10, the tenth conflict returns at once,
    // after 10 inserts and 9 replacements.
    if (attempt == kMaxCodeAttempts) {
      return failMsg(fmt::format("failed to generate unique code after {} attempts",
                                 kMaxCodeAttempts));
    }
    auto fresh = NewTicket(ticket.EventID);
    if (!fresh) return fail(fresh.error());
    // Code and image are replaced together, or the QR would show the old code. The registration,
    // address and mail status set above stay as they are.
    ticket.Code = std::move(fresh->Code);
    ticket.B64Image = std::move(fresh->B64Image);
  }
}

Result<storage::Barcode> BarcodeService::create(const Context& ctx, std::int64_t eventId,
                                                std::int64_t participantId,
                                                const std::string& email, bool mailed) {
  // The image is drawn before the insert; this path writes through the service's own repository
  // rather than one supplied by the caller.
  auto ticket = NewTicket(eventId);
  if (!ticket) return fail(ticket.error());
  return StoreTicket(ctx, repo_, std::move(*ticket), participantId, email, mailed);
}

Result<storage::Barcode> BarcodeService::CreateParticipantBarcode(const Context& ctx,
                                                                  std::int64_t eventId,
                                                                  std::int64_t participantId,
                                                                  const std::string& email) {
  return create(ctx, eventId, participantId, email, true);
}

Result<storage::Barcode> BarcodeService::CreateParticipantBarcodeNoEmail(
    const Context& ctx, std::int64_t eventId, std::int64_t participantId,
    const std::string& email) {
  return create(ctx, eventId, participantId, email, false);
}

// A refusal for a deleted or already visited registration still fills the ticket and participant,
// so the caller can show whom it concerns. Other errors return early with both empty.
BarcodeService::CheckIn BarcodeService::ValidateAndUseBarcode(const Context& ctx,
                                                              std::int64_t eventId,
                                                              const std::string& code) {
  CheckIn out;
  // The write decides: only the scan whose update took effect checks the visitor in.
  auto read = repo_.CheckInByCode(ctx, eventId, code);
  if (!read) {
    // Wrapped in both branches; only the step named in the message differs.
    if (read.error().is(ErrNotFound)) {
      out.error = wrap(read.error(), "fetch barcode for event {} and code {}", eventId, code);
    } else {
      out.error = wrap(read.error(), "check in code {} for event {}", code, eventId);
    }
    return out;
  }
  const std::int64_t participantId = read->barcode.ParticipantID;
  // A filled checkedIn means this scan made the change. Otherwise nothing was written, and the
  // registration is read to find out why.
  if (read->checkedIn) {
    out.participant = std::move(*read->checkedIn);
  } else {
    auto participant = repo_.GetParticipant(ctx, participantId);
    if (!participant) {
      out.error = wrap(participant.error(), "fetch participant {}", participantId);
      return out;
    }
    // Deletion is tested first, so a registration both deleted and visited is reported as deleted.
    if (participant->DeletedAt) {
      out.error = Error::of(ErrParticipantDeleted);
    } else if (participant->EventVisited) {
      out.error = Error::of(ErrParticipantAlreadyVisited);
    } else {
      // A ticket whose registration belongs to another event: nothing was checked in.
      out.error = wrap(Error::msg(fmt::format("registration belongs to event {}, not {}",
                                              participant->EventID, read->barcode.EventID)),
                       "update participant {} visited", participantId);
      return out;
    }
    out.participant = std::move(*participant);
  }
  if (read->event) {
    out.event = std::move(*read->event);
  } else {
    // Kept apart from out.error: by now the scan is decided, and a failed event read must not make
    // a successful check-in look refused.
    out.readError = std::move(read->eventError);
  }
  // Moved out last because the branches above still read the ticket.
  out.barcode = std::move(read->barcode);
  return out;
}

Result<storage::Barcode> BarcodeService::GetBarcode(const Context& ctx, std::int64_t id) {
  return repo_.GetBarcode(ctx, id);
}

Result<storage::Barcode> BarcodeService::GetBarcodeByEventAndCode(const Context& ctx,
                                                                  std::int64_t eventId,
                                                                  const std::string& code) {
  return repo_.BarcodeByEventAndCode(ctx, eventId, code);
}

Result<std::pair<storage::Barcode, storage::Event>> BarcodeService::GetTicketWithEvent(
    const Context& ctx, std::int64_t eventId, const std::string& code) {
  auto ticket = repo_.BarcodeByEventAndCode(ctx, eventId, code);
  if (!ticket) return fail(ticket.error());
  // The event is looked up by the id stored in the ticket. Errors from both reads pass on
  // unwrapped, so a caller can test them for ErrNotFound.
  auto event = repo_.GetEvent(ctx, ticket->EventID);
  if (!event) return fail(event.error());
  return std::pair{std::move(*ticket), std::move(*event)};
}

}  // namespace evenko::service
