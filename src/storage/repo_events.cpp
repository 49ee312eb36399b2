// Events and participant registrations.
//
// Participants are soft-deleted (deleted_at); every list, count and duplicate check here
// skips soft-deleted rows unless noted. Points in time written here are the program's
// now (sub-second), so rows created in one second still keep their order on SQLite.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "storage/db.hpp"
#include "core/search_text.hpp"
#include "storage/repo.hpp"
#include "storage/repo_sql.hpp"

namespace evenko::storage {

using sql::done;
using sql::scanBarcode;
using sql::scanEvent;
using sql::scanParticipant;
using sql::scanParticipantHead;
using sql::sqlOf;

namespace {

// These nine columns fill positions 0 to 8, the order scanEvent reads them in. Events also groups
// by this text and reads its count at position 9, and CheckInByCode puts the list last in its row.
// A column added here therefore moves the count and must be matched in the scanner.
constexpr std::string_view kEventCols =
    "e.id, e.name, e.description, e.starts_at, e.series, e.is_active, "
    "e.registration_enabled, e.created_at, e.updated_at";

// The condition is pasted into the statement as SQL, so values belong in ? placeholders bound by
// the caller, and columns need the "e." prefix.
std::string selectEvent(std::string_view where) {
  return fmt::format("SELECT {} FROM events e WHERE {}", kEventCols, where);
}

// A single participant read: the registration, whether it won, and deleted_at.
constexpr std::string_view kParticipantSelect =
    "SELECT ep.id, ep.event_id, ep.event_visited, ep.first_name, ep.last_name, ep.sur_name, "
    "ep.email, ep.phone, ep.age, ep.children_count, COALESCE(ep.sex, ''), "
    "EXISTS (SELECT 1 FROM winners w WHERE w.participant_id = ep.id), ep.deleted_at "
    "FROM events_participants ep ";

// A participant list row: the single read's columns plus the ticket code and timestamps.
void scanParticipantListed(const Row& r, Participant& p) {
  // The head takes positions 0 to 10, so the columns private to the list start at 11. The order
  // must match the SELECT in GetParticipants.
  scanParticipantHead(r, p);
  // The ticket comes from a LEFT JOIN, so a registration without one has a null here and needs the
  // optional read.
  p.Code = r.optText(11);
  p.IsWinner = r.flag(12);
  p.CreatedAt = r.time(13);
  p.UpdatedAt = r.time(14);
  p.DeletedAt = r.optTime(15);
}

// The registration conditions shared by participant lists and counts (event, e-mail, search),
// over the columns of `alias` ("ep." or "").
void participantConditions(const ParticipantFilters& f, std::string_view alias, std::string& where,
                           Params& params, bool postgres) {
  // An unset filter adds nothing. Each added piece starts with " AND", so the text it is appended
  // to must end up behind an existing condition. Values are pushed in the same order as their
  // placeholders, which is why callers append LIMIT and OFFSET values after this call.
  if (f.EventID) {
    where += fmt::format(" AND {}event_id = ?", alias);
    params.emplace_back(*f.EventID);
  }
  // Both sides are lowered, so the filter ignores letter case, unlike the lookups by address
  // below, which compare the address as given.
  if (f.Email) {
    where += fmt::format(" AND LOWER({}email) = LOWER(?)", alias);
    params.emplace_back(*f.Email);
  }
  // Each word somewhere in the folded text, as bytes (a plain substring search, no
  // pattern: % and _ are themselves).
  for (const auto& word : f.Search) {
    where += postgres ? fmt::format(" AND strpos({}search_text, ?) > 0", alias)
                      : fmt::format(" AND instr({}search_text, ?) > 0", alias);
    // Conditions are joined by AND: the words "ann" and "lee" give two tests and a row must pass
    // both, in whatever order the words stand in it. The words are bound as they come, so they
    // must already be folded the way search_text is.
    params.emplace_back(word);
  }
}

}  // namespace

// ---- events ----

Status Repo::CreateEvent(const Context& ctx, Event& e) {
  // One reading of the clock serves both columns, so a new event has equal created_at and
  // updated_at.
  Value now = nowValue();
  auto id = db_.insertId(
      ctx,
      "INSERT INTO events (name, description, starts_at, series, is_active, "
      "registration_enabled, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
      {e.Name, e.Description, e.StartsAt, e.Series, e.IsActive, e.RegistrationEnabled, now, now});
  if (!id) return fail(wrap(id.error(), "insert event"));
  // The caller's record gets its id once the insert has succeeded; after a failure it is
  // unchanged.
  e.ID = *id;
  return {};
}

Status Repo::UpdateEvent(const Context& ctx, const Event& e) {
  // Clearing the old active event and writing this one commit together, so on PostgreSQL other
  // connections do not see the moment in between when no event is active.
  auto tx = db_.begin(ctx);
  if (!tx) return fail(wrap(tx.error(), "begin transaction"));
  Conn& c = **tx;
  Value now = nowValue();
  // One active event at most: activating this one first clears every active flag, one
  // activation at a time (two at once would each clear, then both set theirs).
  if (e.IsActive) {
    // The lock has to come before the clearing update. Taken after it, a second activation could
    // already have done its own clearing and would then set its flag beside this one.
    if (auto st = sql::serialise(c, ctx, sql::TxLock::ActivateEvent); !st) return st;
    // If this event was active already, it is cleared here too and set again by the update below,
    // within the same transaction.
    auto n = sql::execStep(
        c, ctx, "UPDATE events SET is_active = FALSE, updated_at = ? WHERE is_active = TRUE", {now},
        "deactivate events");
    if (!n) return fail(n.error());
  }
  // The number of changed rows is not looked at, so it is a database error, not a missing id, that
  // makes this step fail.
  auto n = sql::execStep(
      c, ctx,
      "UPDATE events SET name = ?, description = ?, starts_at = ?, series = ?, "
      "is_active = ?, registration_enabled = ?, updated_at = ? WHERE id = ?",
      {e.Name, e.Description, e.StartsAt, e.Series, e.IsActive, e.RegistrationEnabled, now, e.ID},
      "update event");
  if (!n) return fail(n.error());
  if (auto st = (*tx)->commit(); !st) return fail(wrap(st.error(), "commit transaction"));
  return {};
}

// Deleting an id that does not exist succeeds, so the call can be repeated.
Status Repo::DeleteEvent(const Context& ctx, std::int64_t id) {
  auto n = sql::execStep(db_, ctx, "DELETE FROM events WHERE id = ?", {id}, "delete event");
  if (!n) return fail(n.error());
  return {};
}

Result<std::vector<Event>> Repo::Events(const Context& ctx, const EventFilters* filters) {
  std::string where;
  Params params;
  // This order, latest start first, applies when no filters are passed. With filters the order is
  // rebuilt below and is ascending unless SortDesc is set, even if SortBy is empty.
  std::string order = "e.starts_at DESC";
  if (filters) {
    // An empty string counts as no filter, here and for the search text.
    if (filters->Series && !filters->Series->empty()) {
      where += " AND e.series = ?";
      params.emplace_back(*filters->Series);
    }
    if (filters->Search && !filters->Search->empty()) {
      // Not escaped: % and _ in the search text act as wildcards.
      where += fmt::format(" AND e.name {} ?", db_.dialect().ilike());
      // The text may stand anywhere in the name: "fest" is bound as "%fest%".
      params.emplace_back("%" + *filters->Search + "%");
    }
    // The column is picked from fixed names, so the caller's SortBy text does not enter the SQL.
    // An unknown value falls back to the start time.
    std::string_view col = "e.starts_at";
    if (filters->SortBy == "name")
      col = "e.name";
    else if (filters->SortBy == "series")
      col = "e.series";
    else if (filters->SortBy == "created_at")
      col = "e.created_at";
    order = fmt::format("{} {}", col, filters->SortDesc ? "DESC" : "ASC");
  }
  // The column list is used twice, as {0}, because the selected columns must also be the grouped
  // ones. WHERE TRUE gives the filter pieces something to attach their AND to. The soft-delete
  // test sits in the join condition: in WHERE it would drop events whose registrations are all
  // deleted, whereas here they stay with a count of 0.
  std::string q = fmt::format(
      "SELECT {0}, COALESCE(COUNT(ep.id), 0) AS participants_count FROM events e "
      "LEFT JOIN events_participants ep ON e.id = ep.event_id AND ep.deleted_at IS NULL "
      "WHERE TRUE{1} GROUP BY {0} ORDER BY {2}",
      kEventCols, where, order);
  return sql::queryAll<Event>(
      db_, ctx, q, params,
      [](const Row& r, Event& e) {
        scanEvent(r, e);
        // Position 9 is the first one after the nine event columns.
        e.ParticipantsCount = r.i64(9);
      },
      "query events", "scan event");
}

Result<Event> Repo::GetEvent(const Context& ctx, std::int64_t id) {
  return sql::queryRow<Event>(db_, ctx, selectEvent("e.id = ?"), {id}, scanEvent, ErrNotFound,
                              "get event");
}

Result<Event> Repo::GetActiveEvent(const Context& ctx) {
  return sql::queryRow<Event>(db_, ctx, selectEvent("e.is_active = TRUE"), {}, scanEvent,
                              ErrNotFound, "scan event");
}

Result<Event> Repo::GetCurrentDayEvent(const Context& ctx) {
  // SQLite: the UTC calendar day. PostgreSQL: the local day of this machine.
  if (!db_.dialect().isPostgres()) {
    return sql::queryRow<Event>(db_, ctx, selectEvent("DATE(e.starts_at) = DATE('now')"), {},
                                scanEvent, ErrNotFound, "get current day event");
  }
  // The day is a half-open range: an event starting exactly at midnight belongs to the day that
  // begins then, not to the one that ends.
  auto [from, to] = localDayBounds(nowUtc());
  return sql::queryRow<Event>(db_, ctx, selectEvent("e.starts_at >= ? AND e.starts_at < ?"),
                              {from, to}, scanEvent, ErrNotFound, "get current day event");
}

Result<std::vector<EventParticipantsStat>> Repo::GetEventParticipantsStats(const Context& ctx) {
  // Events without registrations are listed too: the LEFT JOIN gives them one row with a null
  // ep.id, which COUNT(ep.id) counts as 0.
  return sql::queryAll<EventParticipantsStat>(
      db_, ctx,
      "SELECT e.id, e.name, e.description, COUNT(ep.id) FROM events e "
      "LEFT JOIN events_participants ep ON ep.event_id = e.id AND ep.deleted_at IS NULL "
      "GROUP BY e.id, e.name, e.description ORDER BY e.id ASC",
      {},
      [](const Row& r, EventParticipantsStat& s) {
        s.EventID = r.i64(0);
        s.EventName = r.text(1);
        s.EventDescription = r.text(2);
        s.ParticipantsCount = r.i64(3);
      },
      "query event participants stats", "scan event participants stat");
}

// ---- participants ----

Status Repo::CreateEventParticipant(const Context& ctx, std::int64_t eventId, Participant& p) {
  Value now = nowValue();
  // The conflict rule covers the whole table, so a soft-deleted registration still holds its
  // address within the event and a new insert for it is refused. LockParticipantByEmail can find
  // such a row.
  auto id = db_.insertId(
      ctx,
      "INSERT INTO events_participants (event_id, first_name, last_name, sur_name, email, "
      "phone, age, children_count, sex, source_instance, created_at, updated_at, search_text) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (event_id, email) DO NOTHING RETURNING id",
      {eventId, p.FirstName, p.LastName, p.SurName, p.Email, p.Phone, p.Age, p.ChildrenCount, p.Sex,
       p.SourceInstance, now, now,
       participantSearchText(p.FirstName, p.LastName, p.SurName, p.Email, p.Phone)});
  if (!id) {
    // DO NOTHING returns no row, which insertId reports as ErrNotFound. For the caller that means
    // a duplicate, so it is turned into ErrUniqueViolation; other errors pass through below.
    if (id.error().is(ErrNotFound)) {
      return fail(wrap(Error::of(ErrUniqueViolation).wrapped(
                           "the address is registered for this event already"),
                       "insert participant"));
    }
    return fail(wrap(id.error(), "insert participant"));
  }
  p.ID = *id;
  // The event id argument is what was stored, so it replaces whatever the record held before.
  p.EventID = eventId;
  return {};
}

Result<Participant> Repo::LockParticipantByEmail(const Context& ctx, std::int64_t eventId,
                                                 const std::string& email) {
  // Soft-deleted registrations are found as well, and deleted_at in the result tells them apart.
  // On PostgreSQL a row lock lasts until the transaction ends, so the call is useful inside one
  // that goes on to change the row.
  return sql::queryRow<Participant>(
      db_, ctx,
      std::string(kParticipantSelect) + "WHERE ep.event_id = ? AND ep.email = ?" +
          db_.dialect().forUpdate("ep"),
      {eventId, email}, scanParticipant, ErrNotFound, "lock participant by email");
}

Result<Participant> Repo::GetParticipant(const Context& ctx, std::int64_t id) {
  // There is no soft-delete test here: a deleted registration is returned with its deleted_at set,
  // and the caller decides what that means.
  return sql::queryRow<Participant>(db_, ctx, std::string(kParticipantSelect) + "WHERE ep.id = ?",
                                    {id}, scanParticipant, ErrNotFound, "get participant");
}

Result<bool> Repo::ParticipantExistsByEmail(const Context& ctx, std::int64_t eventId,
                                            const std::string& email) {
  bool exists = false;
  auto got = db_.queryOne(ctx,
                          "SELECT EXISTS (SELECT 1 FROM events_participants WHERE event_id = ? "
                          "AND email = ? AND deleted_at IS NULL)",
                          {eventId, email}, [&](const Row& r) -> Status {
                            // SELECT EXISTS yields one row whether or not there is a match, so the
                            // answer is in the flag, not in the presence of a row.
                            exists = r.flag(0);
                            return {};
                          });
  if (!got) return fail(wrap(got.error(), "check participant exists"));
  return exists;
}

Result<Participant> Repo::GetParticipantByEmail(const Context& ctx, std::int64_t eventId,
                                                const std::string& email) {
  return sql::queryRow<Participant>(
      db_, ctx,
      std::string(kParticipantSelect) +
          "WHERE ep.event_id = ? AND ep.email = ? AND ep.deleted_at IS NULL",
      {eventId, email}, scanParticipant, ErrNotFound, "get participant by email");
}

Status Repo::UpdateParticipantVisited(const Context& ctx, std::int64_t participantId,
                                      std::int64_t eventId) {
  // Unlike CheckInParticipant, this does not ask whether the visitor was checked in before: a
  // repeated call moves updated_at and rev again. The caller is not told whether a row matched.
  auto n = sql::execStep(db_, ctx,
                         "UPDATE events_participants SET event_visited = TRUE, updated_at = ?, rev = rev + 1 "
                         "WHERE id = ? AND event_id = ?",
                         {nowValue(), participantId, eventId}, "update participant visited");
  if (!n) return fail(n.error());
  return {};
}

// Check-ins move the row's change count themselves (so the trigger that does it for other
// writes has nothing left to do): the entrance's write is the venue's hottest.
Result<std::optional<Participant>> Repo::CheckInParticipant(const Context& ctx,
                                                            std::int64_t participantId,
                                                            std::int64_t eventId) {
  // Stays empty when the update matched nothing: an unknown id, another event, a deleted
  // registration or a visitor already checked in. That is a normal answer, not an error.
  std::optional<Participant> checkedIn;
  // The test for event_visited = FALSE is part of the update itself, so when two entrances scan
  // one visitor at the same moment, one gets the record and the other an empty result. Reading
  // first and updating afterwards would let both believe they were first.
  auto got = db_.queryOne(
      ctx,
      "UPDATE events_participants SET event_visited = TRUE, updated_at = ?, rev = rev + 1 "
      "WHERE id = ? AND event_id = ? AND event_visited = FALSE AND deleted_at IS NULL "
      "RETURNING id, event_id, event_visited, first_name, last_name, sur_name, email, phone, "
      "age, children_count, COALESCE(sex, ''), EXISTS (SELECT 1 FROM winners w "
      "WHERE w.participant_id = events_participants.id), deleted_at",
      {nowValue(), participantId, eventId}, [&](const Row& r) -> Status {
        Participant p;
        // RETURNING lists its columns in the order of kParticipantSelect, so the same scanner
        // fits; the two lists have to change together.
        scanParticipant(r, p);
        checkedIn = std::move(p);
        return {};
      });
  if (!got) return fail(wrap(got.error(), "check in participant"));
  return checkedIn;
}

Result<Repo::CheckInRead> Repo::CheckInByCode(const Context& ctx, std::int64_t eventId,
                                              const std::string& code) {
  CheckInRead out;
  if (!db_.dialect().isPostgres()) {
    // SQLite takes three steps: find the ticket, check its registration in, read the event. An
    // unknown code ends the call here, before anything is written.
    auto barcode = BarcodeForCheckIn(ctx, eventId, code);
    if (!barcode) return fail(barcode.error());
    out.barcode = std::move(*barcode);
    // The ids come from the ticket, so the registration updated is the one the ticket was issued
    // for.
    auto checkedIn = CheckInParticipant(ctx, out.barcode.ParticipantID, out.barcode.EventID);
    if (!checkedIn) {
      return fail(wrap(checkedIn.error(), "update participant {} visited", out.barcode.ParticipantID));
    }
    out.checkedIn = std::move(*checkedIn);
    auto event = GetEvent(ctx, out.barcode.EventID);
    if (event) {
      out.event = std::move(*event);
    } else {
      // The check-in is already stored by now, so a failed event read is handed back beside the
      // result. Failing the whole call would hide that the visitor was let in.
      out.eventError = event.error();
    }
    return out;
  }
  // The ticket, the update that checks its registration in (no row when it changed
  // nothing) and the event, in one statement.
  static const std::string kCheckIn = fmt::format(
      "WITH b AS (SELECT id, event_id, participant_id, participant_email, code, email_status, "
      "email_error FROM barcodes WHERE event_id = ? AND code = ?), "
      "u AS (UPDATE events_participants ep SET event_visited = TRUE, updated_at = ?, "
      "rev = ep.rev + 1 FROM b "
      "WHERE ep.id = b.participant_id AND ep.event_id = b.event_id "
      "AND ep.event_visited = FALSE AND ep.deleted_at IS NULL "
      "RETURNING ep.id, ep.event_id, ep.event_visited, ep.first_name, ep.last_name, "
      "ep.sur_name, ep.email, ep.phone, ep.age, ep.children_count, COALESCE(ep.sex, ''), "
      "EXISTS (SELECT 1 FROM winners w WHERE w.participant_id = ep.id), ep.deleted_at) "
      "SELECT b.id, b.event_id, b.participant_id, b.participant_email, b.code, b.email_status, "
      "b.email_error, '', u.*, {} FROM b LEFT JOIN u ON TRUE LEFT JOIN events e ON e.id = b.event_id",
      kEventCols);
  // The row has three parts. Seven ticket columns and the empty text fill 0 to 7, the thirteen
  // columns returned by the update fill 8 to 20, and the event starts at 21. A change to one of
  // the lists in the statement must be carried into these numbers.
  constexpr int kParticipantAt = 8;
  constexpr int kEventAt = kParticipantAt + 13;
  // Values are bound in the order of the placeholders in the text: event and code for the ticket,
  // then the time for the update.
  auto got = db_.queryOne(ctx, kCheckIn, {eventId, code, nowValue()}, [&](const Row& r) -> Status {
    scanBarcode(r, out.barcode);
    // The first column of this part is the registration's id, null when the update changed no row.
    // checkedIn then stays empty, as on the SQLite path.
    if (!r.isNull(kParticipantAt)) {
      Participant p;
      // The scanners read from position 0, so the shifted row lets them be reused for a part in
      // the middle of a joined row.
      scanParticipant(ShiftedRow(r, kParticipantAt), p);
      out.checkedIn = std::move(p);
    }
    // The event is joined with LEFT JOIN, so a missing one leaves nulls instead of removing the
    // row, and the ticket and check-in still reach the caller.
    if (r.isNull(kEventAt)) {
      out.eventError = wrap(Error::of(ErrNotFound), "get event");
    } else {
      Event e;
      scanEvent(ShiftedRow(r, kEventAt), e);
      out.event = std::move(e);
    }
    return {};
  });
  if (!got) return fail(wrap(got.error(), "check in by code"));
  // Without a matching ticket the outer SELECT has no row at all, and the update had nothing to
  // join to, so nothing was changed.
  if (!*got) return fail(ErrNotFound);
  return out;
}

Result<std::vector<Participant>> Repo::GetParticipants(const Context& ctx,
                                                       const ParticipantFilters* filters) {
  std::string where;
  Params params;
  // Without filters the newest registration comes first. With them the order is ascending unless
  // SortDesc is set.
  std::string tail = " ORDER BY ep.created_at DESC";
  if (filters) {
    if (filters->UniqueByEmail) {
      // The newest registration per address, addresses compared without letter case.
      std::string sub;
      // The conditions go inside the subquery, so the newest registration is chosen among those
      // that match. With registrations 5 and 9 under one address, 9 is listed; if the search
      // matches 5 alone, 5 is listed. Applied outside, that address would vanish. The alias is
      // empty because the inner table has none.
      participantConditions(*filters, "", sub, params, db_.dialect().isPostgres());
      where += fmt::format(
          " AND ep.id IN (SELECT MAX(id) FROM events_participants WHERE deleted_at IS NULL{} "
          "GROUP BY LOWER(email))",
          sub);
    } else {
      participantConditions(*filters, "ep.", where, params, db_.dialect().isPostgres());
    }
    tail = fmt::format(" ORDER BY {} {}",
                       filters->SortBy == "event_visited" ? "ep.event_visited" : "ep.created_at",
                       filters->SortDesc ? "DESC" : "ASC");
    // A limit of zero or less means the whole list, and the page number is then ignored.
    if (filters->Limit > 0) {
      tail += " LIMIT ?";
      // LIMIT and OFFSET stand at the end of the statement, so their values must be pushed after
      // those of the conditions.
      params.emplace_back(filters->Limit);
      if (filters->Page >= 2) {
        tail += " OFFSET ?";
        // Pages count from 1: page 3 with a limit of 50 skips 100 rows. Page 1 and anything below
        // it start at the first row.
        params.emplace_back((filters->Page - 1) * filters->Limit);
      }
    }
  }
  std::string q =
      "SELECT ep.id, ep.event_id, ep.event_visited, ep.first_name, ep.last_name, ep.sur_name, "
      "ep.email, ep.phone, ep.age, ep.children_count, COALESCE(ep.sex, '') AS sex, b.code, "
      "(w.id IS NOT NULL) AS is_winner, ep.created_at, ep.updated_at, ep.deleted_at "
      "FROM events_participants ep "
      "LEFT JOIN barcodes b ON ep.id = b.participant_id "
      "LEFT JOIN winners w ON ep.id = w.participant_id "
      "WHERE ep.deleted_at IS NULL" +
      where + tail;
  return sql::queryAll<Participant>(db_, ctx, q, params, scanParticipantListed,
                                    "query participants", "scan participant");
}

Result<std::int64_t> Repo::CountParticipants(const Context& ctx,
                                             const ParticipantFilters* filters) {
  std::string where;
  Params params;
  if (filters) participantConditions(*filters, "", where, params, db_.dialect().isPostgres());
  // The conditions are those of GetParticipants, while Limit and Page are left out, so the result
  // is the total across all pages. For unique addresses it counts distinct lowered addresses,
  // matching the grouping of the list.
  std::string q = fmt::format(
      "SELECT {} FROM events_participants WHERE deleted_at IS NULL{}",
      filters && filters->UniqueByEmail ? "COUNT(DISTINCT LOWER(email))" : "COUNT(*)", where);
  return sql::queryInt(db_, ctx, q, params, "count participants");
}

Result<std::int64_t> Repo::CountParticipantsByEvent(const Context& ctx, std::int64_t eventId) {
  return sql::queryInt(db_, ctx,
                       "SELECT COUNT(*) FROM events_participants "
                       "WHERE event_id = ? AND deleted_at IS NULL",
                       {eventId}, "count participants");
}

Result<std::int64_t> Repo::CountVisitedParticipantsByEvent(const Context& ctx,
                                                           std::int64_t eventId) {
  return sql::queryInt(db_, ctx,
                       "SELECT COUNT(*) FROM events_participants "
                       "WHERE event_id = ? AND event_visited = TRUE AND deleted_at IS NULL",
                       {eventId}, "count visited participants");
}

// One statement for any number of ids: the list is one parameter on both engines.
Result<std::int64_t> Repo::DeleteParticipantsBatch(const Context& ctx,
                                                   const std::vector<std::int64_t>& ids) {
  // An empty list is answered without asking the database.
  if (ids.empty()) return 0;
  Value now = nowValue();
  // Returns how many registrations this call deleted. Those deleted earlier are skipped and keep
  // their first deletion time, and an id given twice counts once. The ids are bound last because
  // their condition ends the statement.
  return sql::execStep(db_, ctx,
                       "UPDATE events_participants SET deleted_at = ?, updated_at = ? "
                       "WHERE deleted_at IS NULL AND " +
                           db_.dialect().inIds("id"),
                       {now, now, Ids{ids}}, "soft delete participants");
}

Result<ParticipantDetailedInfo> Repo::GetParticipantDetailedInfo(const Context& ctx,
                                                                 std::int64_t id) {
  // This read decides whether the participant exists: its ErrNotFound ends the call. A
  // soft-deleted one still gets its details.
  auto p = GetParticipant(ctx, id);
  if (!p) return fail(p.error());
  ParticipantDetailedInfo info;
  info.participant = std::move(*p);

  // A registration belongs to one event, so this list holds at most one entry.
  auto events = sql::queryAll<ParticipantEventInfo>(
      db_, ctx,
      "SELECT ep.event_id, e.name, ep.event_visited, ep.created_at FROM events_participants ep "
      "JOIN events e ON e.id = ep.event_id WHERE ep.id = ?",
      {id},
      [](const Row& r, ParticipantEventInfo& v) {
        v.EventID = r.i64(0);
        v.EventName = r.text(1);
        v.EventVisited = r.flag(2);
        v.RegisteredAt = r.time(3);
      },
      "query participant events", "scan event info");
  if (!events) return fail(events.error());
  info.Events = std::move(*events);

  // The prize number is the win's place among its event's draws: the count of that
  // event's wins not later than this one.
  auto wins = sql::queryAll<ParticipantWinInfo>(
      db_, ctx,
      "SELECT w.event_id, e.name, "
      "(SELECT COUNT(*) FROM winners w2 WHERE w2.event_id = w.event_id "
      "AND w2.won_at <= w.won_at), w.won_at "
      "FROM winners w JOIN events e ON e.id = w.event_id WHERE w.participant_id = ? "
      "ORDER BY w.won_at DESC",
      {id},
      [](const Row& r, ParticipantWinInfo& v) {
        v.EventID = r.i64(0);
        v.EventName = r.text(1);
        // With wins of one event at 10:00, 10:05 and 10:09, the second gets 2, as two wins are not
        // later than it. The number is worked out at each read and not stored, so a win added
        // later with an earlier time moves the ones after it up.
        v.PrizeNumber = r.i64(2);
        v.WonAt = r.time(3);
      },
      "query participant wins", "scan win info");
  if (!wins) return fail(wins.error());
  info.Wins = std::move(*wins);
  return info;
}

}  // namespace evenko::storage
