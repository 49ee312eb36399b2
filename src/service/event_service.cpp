/*
 * Applies the rules for creating events and registering visitors, and hands most other reads and
 * deletions straight to the repository. Registration is the involved part: it checks the address
 * and the event, looks for an earlier registration, and only then opens a transaction that stores
 * the visitor and the ticket together. Both public registration calls run through it and differ in
 * a single flag. Statistics are put together on request from separate reads, while the
 * participants gauge runs beside the service with its own reference to the repository.
 */
#include "service/event_service.hpp"

#include "core/mail_address.hpp"
#include "log/log.hpp"
#include "service/barcode_service.hpp"
#include "storage/db.hpp"
#include "telemetry/telemetry.hpp"

namespace evenko::service {

namespace bj = boost::json;

bj::value toJson(const EventStats& v) {
  bj::object o;
  o["event_name"] = v.EventName;
  o["event_description"] = v.EventDescription;
  o["starts_at"] = formatRFC3339(v.StartsAt);
  o["total_participants"] = v.TotalParticipants;
  o["visited_count"] = v.VisitedCount;
  o["visit_rate"] = v.VisitRate;
  return o;
}

// Multiplying comes before dividing: 2 * 100 / 3 is 66, while 2 / 3 * 100 would be 0 in integers.
// The guard keeps an event without registrations from dividing by zero.
double visitRate(std::int64_t visited, std::int64_t total) {
  if (total <= 0) return 0;
  // Integer arithmetic: 2 of 3 is 66, never 66.67 nor a rounding of 66.999.
  return static_cast<double>(visited * 100 / total);
}

Result<storage::Event> EventService::Create(const Context& ctx, const storage::Event& e) {
  if (!localEvents_) return fail(ErrEventsMadeOnline);
  // A copy, because the submitted record is const and the repository writes the new id into the
  // one it is given.
  storage::Event created = e;
  created.RegistrationEnabled = true;
  if (auto st = repo_.CreateEvent(ctx, created); !st) {
    // The one active event is guarded by a unique index: a second one is refused there.
    if (created.IsActive && st.error().is(storage::ErrUniqueViolation)) {
      return fail(ErrAnotherEventActive);
    }
    // An inactive event cannot break the active-event index, so a unique violation on one is
    // passed on unchanged.
    return fail(st.error());
  }
  return created;
}

Result<storage::Event> EventService::Update(const Context& ctx, const storage::Event& e) {
  // Read only to report an unknown id as a failed lookup before anything is written; the stored
  // values are not compared or merged.
  if (auto stored = repo_.GetEvent(ctx, e.ID); !stored) {
    return fail(wrap(stored.error(), "get event {}", e.ID));
  }
  if (auto st = repo_.UpdateEvent(ctx, e); !st) return fail(wrap(st.error(), "update event"));
  return repo_.GetEvent(ctx, e.ID);
}

Result<EventStats> EventService::GetEventStats(const Context& ctx, std::int64_t id) {
  // Read first so that an unknown id fails as not found instead of yielding statistics with zero
  // counts.
  auto event = repo_.GetEvent(ctx, id);
  if (!event) return fail(wrap(event.error(), "get event {}", id));
  auto total = repo_.CountParticipantsByEvent(ctx, id);
  if (!total) return fail(wrap(total.error(), "count participants"));
  auto visited = repo_.CountVisitedParticipantsByEvent(ctx, id);
  if (!visited) return fail(wrap(visited.error(), "count visited participants"));
  return EventStats{.EventName = event->Name,
                    .EventDescription = event->Description,
                    .StartsAt = event->StartsAt,
                    .TotalParticipants = *total,
                    .VisitedCount = *visited,
                    .VisitRate = visitRate(*visited, *total)};
}

Result<storage::Event> EventService::ActiveEvent(const Context& ctx) {
  auto event = repo_.GetActiveEvent(ctx);
  if (!event) return fail(wrap(event.error(), "get active event"));
  return event;
}

Result<std::vector<storage::Event>> EventService::Events(const Context& ctx,
                                                         const storage::EventFilters* filters) {
  return repo_.Events(ctx, filters);
}

Result<storage::Event> EventService::GetEvent(const Context& ctx, std::int64_t id) {
  return repo_.GetEvent(ctx, id);
}

Status EventService::Delete(const Context& ctx, std::int64_t id) {
  return repo_.DeleteEvent(ctx, id);
}

// The repository takes a pointer here; the address of a reference is never null, unlike in Events,
// which forwards the caller's pointer as it is.
Result<std::vector<storage::Participant>> EventService::GetParticipants(
    const Context& ctx, const storage::ParticipantFilters& filters) {
  return repo_.GetParticipants(ctx, &filters);
}

Result<std::int64_t> EventService::CountParticipants(const Context& ctx,
                                                     const storage::ParticipantFilters& filters) {
  return repo_.CountParticipants(ctx, &filters);
}

Result<std::int64_t> EventService::DeleteParticipants(const Context& ctx,
                                                      const std::vector<std::int64_t>& ids) {
  return repo_.DeleteParticipantsBatch(ctx, ids);
}

Result<storage::ParticipantDetailedInfo> EventService::GetParticipantInfo(const Context& ctx,
                                                                          std::int64_t id) {
  return repo_.GetParticipantDetailedInfo(ctx, id);
}

Result<storage::Barcode> EventService::RegisterParticipant(const Context& ctx,
                                                          std::int64_t eventId,
                                                          storage::Participant p) {
  return registerParticipant(ctx, eventId, std::move(p), true);
}

Result<storage::Barcode> EventService::RegisterParticipantManual(const Context& ctx,
                                                                std::int64_t eventId,
                                                                storage::Participant p) {
  return registerParticipant(ctx, eventId, std::move(p), false);
}

// `verified` acts twice: when true it makes a closed event refuse the registration, and it is
// handed on to StoreTicket with the new ticket. The participant is taken by value because storing
// it fills in its id.
Result<storage::Barcode> EventService::registerParticipant(const Context& ctx,
                                                          std::int64_t eventId,
                                                          storage::Participant p,
                                                          bool verified) {
  // Done first, so a malformed address costs no repository read. The parsed form is dropped: the
  // address is looked up and stored exactly as submitted.
  if (!mail::parseAddress(p.Email)) {
    return fail(withDetail(ErrValidation, "invalid email address '{}'", p.Email));
  }
  auto event = repo_.GetEvent(ctx, eventId);
  if (!event) return fail(wrap(event.error(), "get event {}", eventId));
  // This comes before the lookup by address, so once registration is closed even an address
  // already registered does not get its ticket back through RegisterParticipant.
  if (verified && !event->RegistrationEnabled) {
    return fail(wrap(Error::of(ErrRegistrationDisabled), "registration is closed for event {}",
                     eventId));
  }
  // An address registered before keeps its registration and gets its ticket back, read
  // without taking a write lock.
  auto existing = repo_.GetParticipantByEmail(ctx, eventId, p.Email);
  if (existing) {
    auto ticket = repo_.ParticipantBarCode(ctx, existing->ID);
    // The rest of the submitted record is ignored here: a repeat with a different name returns the
    // old ticket and changes nothing.
    if (ticket) return ticket;
    // A registration without a ticket is no error. It goes on to the transaction, where the insert
    // meets the unique index and the locked branch gives it a ticket.
    if (!ticket.error().is(ErrNotFound)) return fail(wrap(ticket.error(), "get existing barcode"));
  } else if (!existing.error().is(ErrNotFound)) {
    return fail(wrap(existing.error(), "get participant by email"));
  }
  // Prepared before the transaction opens, so this work does not lengthen the time the write lock
  // is held. It goes unused when a ticket turns up inside.
  auto fresh = barcodes_.NewTicket(eventId);
  if (!fresh) return fail(wrap(fresh.error(), "create barcode"));
  // The registration and its ticket are stored together or not at all. The unique
  // (event, address) index decides between simultaneous registrations of one address:
  // the one that stored nothing reads the winner's registration (locked, so that a
  // registration still without a ticket gets exactly one) and answers with its ticket.
  storage::Barcode out;
  // A failed status returned from the callback undoes its writes; an empty one keeps them.
  // Repository calls inside must go through `tx`, since `repo_` would work outside the
  // transaction. The ticket leaves through `out` because the callback returns only a status.
  auto st = repo_.InTx(ctx, [&](storage::Repo& tx) -> Status {
    std::int64_t participantId = 0;
    if (auto created = tx.CreateEventParticipant(ctx, eventId, p); created) {
      participantId = p.ID;
    } else if (!created.error().is(storage::ErrUniqueViolation)) {
      return fail(wrap(created.error(), "create event participant"));
    } else {
      auto stored = tx.LockParticipantByEmail(ctx, eventId, p.Email);
      if (!stored) return fail(wrap(stored.error(), "get participant by email"));
      // A soft-deleted registration still holds its address in the unique index. Refusing here,
      // before the ticket is read, keeps it from getting a ticket back or a new one.
      if (stored->DeletedAt) return fail(ErrParticipantWasDeleted);
      // Read again under the lock: another call may have stored the ticket since the first lookup.
      auto ticket = tx.ParticipantBarCode(ctx, stored->ID);
      if (ticket) {
        out = std::move(*ticket);
        return {};
      }
      if (!ticket.error().is(ErrNotFound)) {
        return fail(wrap(ticket.error(), "get existing barcode"));
      }
      participantId = stored->ID;
    }
    // Both paths meet here, with the id of a new registration or of a stored one that lacks a
    // ticket. `fresh` is moved from and must not be read afterwards.
    auto ticket = barcodes_.StoreTicket(ctx, tx, std::move(*fresh), participantId, p.Email,
                                        verified);
    if (!ticket) return fail(wrap(ticket.error(), "create barcode"));
    out = std::move(*ticket);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

telemetry::ObservableRegistration registerEventMetrics(const Context& ctx, storage::Repo& repo) {
  // Only the repository is captured; each collection brings its own context, since the one given
  // at registration may be gone by then.
  auto observe = [&repo](const Context& c, const std::function<void(std::int64_t, Attrs)>& record) {
    auto stats = repo.GetEventParticipantsStats(c);
    if (!stats) return;  // nothing is recorded for a read that failed
    for (const auto& s : *stats) {
      record(s.ParticipantsCount, Attrs{{"event.id", s.EventID},
                                        {"event.name", s.EventName},
                                        {"event.desc", s.EventDescription}});
    }
  };
  auto reg = telemetry::registerObservableGauge(
      {"evenko-metrics", "event.participants.count", "{participants}",
       "Number of participants per event"},
      observe);
  if (!reg) {
    log::error(ctx, "failed to register metrics callback", {{"error", reg.error().text()}});
    // An empty handle stands for no gauge, so the caller can hold and drop it like any other.
    return {};
  }
  return std::move(*reg);
}

}  // namespace evenko::service
