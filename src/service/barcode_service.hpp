#pragma once
// Tickets: codes, QR images, ticket creation and the check-in at the entrance.
//
// A ticket code is ASCII: the upper-cased first character of the installation's instance
// id (a letter or digit), the event id in decimal with at least three digits (zero-padded,
// more when the id needs them), and ten random digits drawn uniformly from the secure
// random source. Installations whose instance ids start differently never collide; the
// random part makes a valid code of an event impossible to guess, and the unique index on
// the code column decides: a code taken meanwhile is replaced and the insert retried.
// Codes of the earlier form (four random digits, eight characters) stay valid wherever a
// code is looked up, since lookups compare the stored text.
//
// The check-in is one conditional write: of any number of simultaneous scans of one
// ticket, exactly one checks the visitor in.
//
// The service holds no mutable state and is shared by all request and job threads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "storage/records.hpp"
#include "storage/repo.hpp"

namespace evenko::service {

// Random digits in a code.
inline constexpr std::size_t kCodeRandomDigits = 10;
// Inserts tried before ticket creation gives up on codes that are all taken.
inline constexpr int kMaxCodeAttempts = 10;

// Gives n decimal digits for the random part of a code. The server draws them from the
// secure random source; tests may script them to force collisions.
using CodeDigits = std::function<std::string(std::size_t n)>;

class BarcodeService {
 public:
  // `repo` must outlive the service. `digits` defaults to the secure random source.
  BarcodeService(std::string instanceID, storage::Repo& repo, CodeDigits digits = {});

  // One candidate code for the event. Failures: "format instance_id: ...",
  // "format event_id: ...".
  Result<std::string> GenerateCode(std::int64_t eventId) const;

  // The PNG image (300 × 300, grayscale) of the ticket's code.
  Result<std::string> GenerateBarcodeImage(const storage::Barcode& b) const;

  // The one-page A4 ticket: title, the event's name, start and description, the code and
  // its QR image rendered again from the code. Failures: "generate qr code image: ...",
  // "output pdf: ...".
  Result<std::string> GenerateTicketPDF(const storage::Barcode& b, const storage::Event& e) const;

  // A ticket ready to be stored: the event id, a fresh code and its base64 image. Made
  // before a transaction opens, so that no lock is held while the image is drawn.
  // Failures: "generate code: ...", "generate barcode image: ...".
  Result<storage::Barcode> NewTicket(std::int64_t eventId) const;
  // Stores `ticket` (from NewTicket) for the registration through `repo`, which may be
  // bound to the caller's transaction. A code taken meanwhile is replaced by a fresh one,
  // at most kMaxCodeAttempts inserts in all ("failed to generate unique code after %d
  // attempts"). Other failures: "create barcode: ...".
  Result<storage::Barcode> StoreTicket(const Context& ctx, storage::Repo& repo,
                                       storage::Barcode ticket, std::int64_t participantId,
                                       const std::string& email, bool mailed) const;

  // A new stored ticket whose mail is still to be sent ("pending").
  Result<storage::Barcode> CreateParticipantBarcode(const Context& ctx, std::int64_t eventId,
                                                    std::int64_t participantId,
                                                    const std::string& email);
  // A new stored ticket the mail job never sends ("sent").
  Result<storage::Barcode> CreateParticipantBarcodeNoEmail(const Context& ctx,
                                                           std::int64_t eventId,
                                                           std::int64_t participantId,
                                                           const std::string& email);

  // The outcome of a scan, with what its answer shows.
  struct CheckIn {
    std::optional<storage::Barcode> barcode;          // the ticket, when found
    std::optional<storage::Participant> participant;  // its registration, after the scan
    std::optional<storage::Event> event;              // the ticket's event
    // Why the visitor was not checked in now: ErrParticipantAlreadyVisited or
    // ErrParticipantDeleted (with the ticket and registration), or a failure (without).
    std::optional<Error> error;
    // Reading the ticket's event for the answer failed (the check-in stands).
    std::optional<Error> readError;
  };
  // The check-in. Checks the ticket's registration in when it is neither checked in nor
  // soft-deleted, in one conditional write. Failures: "fetch barcode for event %d and code
  // %s: ..." (ErrNotFound for an unknown code), "fetch participant %d: ...", "update
  // participant %d visited: ...".
  CheckIn ValidateAndUseBarcode(const Context& ctx, std::int64_t eventId,
                                const std::string& code);

  Result<storage::Barcode> GetBarcode(const Context& ctx, std::int64_t id);
  Result<storage::Barcode> GetBarcodeByEventAndCode(const Context& ctx, std::int64_t eventId,
                                                    const std::string& code);
  // The ticket with its event, for the ticket download.
  Result<std::pair<storage::Barcode, storage::Event>> GetTicketWithEvent(const Context& ctx,
                                                                         std::int64_t eventId,
                                                                         const std::string& code);

 private:
  Result<storage::Barcode> create(const Context& ctx, std::int64_t eventId,
                                  std::int64_t participantId, const std::string& email,
                                  bool mailed);

  const std::string instanceID_;
  storage::Repo& repo_;
  const CodeDigits digits_;
};

}  // namespace evenko::service
