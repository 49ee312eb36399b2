#pragma once
// Tickets: codes, QR images, ticket creation and the check-in at the entrance.
//
// A ticket code is 8 ASCII characters: the upper-cased first character of the
// installation's instance id (a letter or digit), the event id as three digits (events 1
// to 999), and four random digits. Installations whose instance ids start differently
// never collide; inside one event a fresh code is checked against the stored tickets,
// and the unique index on the code column backs that up.
//
// The service holds no mutable state and is shared by all request and job threads.

#include <cstdint>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "storage/records.hpp"
#include "storage/repo.hpp"

namespace evenko::service {

inline constexpr int kMaxCodeAttempts = 1000;

class BarcodeService {
 public:
  // `repo` must outlive the service.
  BarcodeService(std::string instanceID, storage::Repo& repo)
      : instanceID_(std::move(instanceID)), repo_(repo) {}

  // One candidate code for the event. Failures: "format instance_id: ...",
  // "format event_id: ...".
  Result<std::string> GenerateCode(std::int64_t eventId) const;

  // The PNG image (300 × 300, grayscale) of the ticket's code.
  Result<std::string> GenerateBarcodeImage(const storage::Barcode& b) const;

  // The one-page A4 ticket: title, the event's name, start and description, the code and
  // its QR image rendered again from the code. Failures: "generate qr code image: ...",
  // "output pdf: ...".
  Result<std::string> GenerateTicketPDF(const storage::Barcode& b, const storage::Event& e) const;

  // A new stored ticket whose mail is still to be sent ("pending").
  Result<storage::Barcode> CreateParticipantBarcode(const Context& ctx, std::int64_t eventId,
                                                    std::int64_t participantId,
                                                    const std::string& email);
  // A new stored ticket the mail job never sends ("sent").
  Result<storage::Barcode> CreateParticipantBarcodeNoEmail(const Context& ctx,
                                                           std::int64_t eventId,
                                                           std::int64_t participantId,
                                                           const std::string& email);

  // The check-in. On success the registration is marked visited and the ticket is
  // returned. A registration checked in before, or soft-deleted, comes back with its
  // ticket and ErrParticipantAlreadyVisited or ErrParticipantDeleted; nothing is changed
  // then. Any other failure comes without a ticket.
  struct CheckIn {
    std::optional<storage::Barcode> barcode;
    std::optional<Error> error;
  };
  CheckIn ValidateAndUseBarcode(const Context& ctx, std::int64_t eventId,
                                const std::string& code);

  Result<storage::Barcode> GetBarcode(const Context& ctx, std::int64_t id);
  Result<storage::Barcode> GetBarcodeByEventAndCode(const Context& ctx, std::int64_t eventId,
                                                    const std::string& code);

 private:
  Result<storage::Barcode> create(const Context& ctx, std::int64_t eventId,
                                  std::int64_t participantId, const std::string& email,
                                  const char* status);

  const std::string instanceID_;
  storage::Repo& repo_;
};

}  // namespace evenko::service
