#pragma once
// Events: creation, change, statistics and the active event, over the one repository.
// The service holds no mutable state; one instance is shared by all request threads.
//
// Errors: a missing event is "get event <id>: not found"; a missing active event is
// "get active event: not found"; storage failures carry the step that failed
// ("update event: ...", "count participants: ...").

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "storage/records.hpp"
#include "storage/repo.hpp"
#include "telemetry/telemetry.hpp"

namespace evenko::service {

// The statistics of one event.
struct EventStats {
  std::string EventName;
  std::string EventDescription;
  SysTime StartsAt = zeroTime();
  std::int64_t TotalParticipants = 0;  // not-deleted registrations
  std::int64_t VisitedCount = 0;       // not-deleted registrations that were checked in
  double VisitRate = 0;                // whole percentage, truncated
};

boost::json::value toJson(const EventStats& v);

class BarcodeService;

class EventService {
 public:
  // `repo` and `barcodes` must outlive the service. Without `localEvents` (a venue that
  // takes its events from the online instance) Create refuses with ErrEventsMadeOnline.
  EventService(storage::Repo& repo, BarcodeService& barcodes, bool localEvents = true)
      : repo_(repo), barcodes_(barcodes), localEvents_(localEvents) {}

  // Stores a new event with registration open, whatever was submitted. Returns the
  // submitted record with its new id; timestamps are not read back.
  Result<storage::Event> Create(const Context& ctx, const storage::Event& e);
  // Replaces all stored fields of the event `e.ID` (absent values store their empty
  // value) and returns the stored record as read back.
  Result<storage::Event> Update(const Context& ctx, const storage::Event& e);
  Result<EventStats> GetEventStats(const Context& ctx, std::int64_t id);
  Result<storage::Event> ActiveEvent(const Context& ctx);

  Result<std::vector<storage::Event>> Events(const Context& ctx,
                                             const storage::EventFilters* filters);
  Result<storage::Event> GetEvent(const Context& ctx, std::int64_t id);
  Status Delete(const Context& ctx, std::int64_t id);

  // Registration of `p.Email` for the event, returning the registration's ticket. The
  // address must parse as one RFC 5322 mailbox. An address registered before for the
  // event keeps its registration as it is and gets its existing ticket back (or a new
  // one when it had none), also when both registrations arrive at the same moment; one
  // whose registration was soft-deleted is refused with ErrParticipantWasDeleted. A new
  // registration is stored together with its ticket or not at all. RegisterParticipant
  // refuses events with registration closed and leaves new tickets to the mail job;
  // RegisterParticipantManual does neither.
  Result<storage::Barcode> RegisterParticipant(const Context& ctx, std::int64_t eventId,
                                               storage::Participant p);
  Result<storage::Barcode> RegisterParticipantManual(const Context& ctx, std::int64_t eventId,
                                                     storage::Participant p);

  // Participant admin: the filtered page and its count, soft deletion (the number of
  // rows changed) and one registration's details; storage errors unchanged.
  Result<std::vector<storage::Participant>> GetParticipants(
      const Context& ctx, const storage::ParticipantFilters& filters);
  Result<std::int64_t> CountParticipants(const Context& ctx,
                                         const storage::ParticipantFilters& filters);
  Result<std::int64_t> DeleteParticipants(const Context& ctx,
                                          const std::vector<std::int64_t>& ids);
  Result<storage::ParticipantDetailedInfo> GetParticipantInfo(const Context& ctx,
                                                              std::int64_t id);

 private:
  Result<storage::Barcode> registerParticipant(const Context& ctx, std::int64_t eventId,
                                               storage::Participant p, bool verified);

  storage::Repo& repo_;
  BarcodeService& barcodes_;
  const bool localEvents_;
};

// The whole percentage of visited in total, truncated toward zero; 0 without registrations.
double visitRate(std::int64_t visited, std::int64_t total);

// Registers the "event.participants.count" gauge: at each collection, one value per event
// (its not-deleted participants) with the attributes event.id, event.name and event.desc.
// A registration failure is logged and the server runs on without the gauge. The gauge
// stays registered while the returned handle lives: drop it before the repository goes.
telemetry::ObservableRegistration registerEventMetrics(const Context& ctx, storage::Repo& repo);

}  // namespace evenko::service
