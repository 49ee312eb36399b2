// What the organisers see of synchronisation: the online server's conflict report (rows it
// refused, visitors with tickets or check-ins from two instances) and the venue's own
// account of its link, kept across restarts.

#include <map>

#include "storage/db.hpp"
#include "storage/db_time.hpp"
#include "storage/repo.hpp"
#include "storage/repo_sql.hpp"

namespace evenko::storage {

namespace {

// Visitors per statement when check-ins are entered (two parameters each).
constexpr std::size_t kCheckinChunk = 400;

// "(CAST(? AS BIGINT), CAST(? AS TEXT)), ..." for n visitors: a VALUES list both engines
// read alike (its columns are column1 and column2 on both).
std::string visitorValues(std::size_t n) {
  // Each element takes 36 characters, or 38 with the separator before it, so the 40 reserved per
  // visitor cover the whole text. For 400 visitors 16000 characters are reserved and 15198 used.
  std::string out;
  out.reserve(n * 40);
  for (std::size_t i = 0; i < n; ++i) {
    out += i ? ", " : "";
    // The casts give the parameters a type inside the VALUES list. PostgreSQL would otherwise
    // resolve them to text, which does not compare with an integer event id.
    out += "(CAST(? AS BIGINT), CAST(? AS TEXT))";
  }
  return out;
}

// Gives the first character alone, not the whole id: "venue" becomes "V" and "7a" becomes "7".
// Only a to z are raised, and an empty id gives an empty string. The conflict report puts instance
// ids and ticket codes through it, so that both meet under the same key.
std::string upperFirst(std::string_view id) {
  if (id.empty()) return {};
  char c = id.front();
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::string(1, c);
}

}  // namespace

Result<std::optional<std::pair<std::string, SysTime>>> Repo::TicketOrigin(const Context& ctx,
                                                                          const std::string& code) {
  // Filled only by the row callback: if the query succeeds without a row, the caller gets an empty
  // optional, which is not an error. The LEFT JOIN keeps a ticket whose participant row is gone;
  // its instance then reads as "", as it does for a participant with no source.
  std::optional<std::pair<std::string, SysTime>> out;
  auto got = db_.queryOne(ctx,
                          "SELECT COALESCE(p.source_instance, ''), b.created_at FROM barcodes b "
                          "LEFT JOIN events_participants p ON p.id = b.participant_id "
                          "WHERE b.code = ?",
                          {code}, [&](const Row& r) -> Status {
                            out.emplace(r.text(0), r.time(1));
                            return {};
                          });
  if (!got) return fail(wrap(got.error(), "ticket origin"));
  return out;
}

// Stores who checked in where, in chunks of two statements each: first this instance's own
// check-ins for the visitors in the chunk, then those reported by instanceId. With 900 checked-in
// visitors the chunks hold 400, 400 and 100.
Status Repo::RecordCheckins(const Context& ctx, const std::string& instanceId,
                            const std::string& ownId, const std::vector<Participant>& rows) {
  // Holds pointers into rows, which stays unchanged for the whole call. Filtering first keeps the
  // chunks full and means that no statement is built when nobody has checked in, since an empty
  // VALUES list is not valid SQL.
  std::vector<const Participant*> visited;
  for (const auto& p : rows) {
    if (p.EventVisited && !p.DeletedAt) visited.push_back(&p);
  }
  for (std::size_t from = 0; from < visited.size(); from += kCheckinChunk) {
    const std::size_t n = std::min(kCheckinChunk, visited.size() - from);
    Params keys;
    keys.reserve(2 * n + 1);
    // ownId goes in before the visitor pairs because its placeholder, in the SELECT list, comes
    // before those of the VALUES list. A full chunk binds 801 values here and 1600 in reported.
    keys.emplace_back(ownId);
    Params reported;
    reported.reserve(4 * n);
    std::string values;
    for (std::size_t i = from; i < from + n; ++i) {
      const Participant& p = *visited[i];
      keys.emplace_back(p.EventID);
      keys.emplace_back(p.Email);
      values += i > from ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
      reported.emplace_back(p.EventID);
      reported.emplace_back(p.Email);
      reported.emplace_back(instanceId);
      reported.emplace_back(p.UpdatedAt);
    }
    // A visitor checked in here before any instance reported a check-in was let in here.
    auto own = db_.exec(
        ctx,
        "INSERT INTO sync_checkins (event_id, email, instance_id, checked_in_at) "
        "SELECT p.event_id, p.email, ?, p.updated_at FROM events_participants p JOIN (VALUES " +
            visitorValues(n) +
            ") x ON p.event_id = x.column1 AND p.email = x.column2 WHERE p.event_visited AND "
            "NOT EXISTS (SELECT 1 FROM sync_checkins c WHERE c.event_id = p.event_id AND "
            "c.email = p.email) ON CONFLICT DO NOTHING",
        keys);
    if (!own) return fail(wrap(own.error(), "record check-ins"));
    // Must come after the local insert. Run first, it would leave a row for each of these
    // visitors, the NOT EXISTS above would find it, and the local check-in would go unrecorded.
    auto n2 = db_.exec(ctx,
                       "INSERT INTO sync_checkins (event_id, email, instance_id, checked_in_at) "
                       "VALUES " + values + " ON CONFLICT DO NOTHING",
                       reported);
    if (!n2) return fail(wrap(n2.error(), "record check-ins"));
  }
  return {};
}

Result<std::vector<Repo::ConflictRow>> Repo::SyncConflictReport(
    const Context& ctx, std::optional<std::int64_t> eventId,
    std::optional<std::int64_t> carEventId, const std::string& ownId) {
  std::vector<ConflictRow> out;
  // Refused rows, each side as it was recorded.
  const std::string refusedSql =
      "SELECT kind, key, stored_instance, stored_at, stored, instance_id, "
      "COALESCE(incoming_at, created_at), incoming FROM sync_conflicts WHERE " +
      std::string(carEventId ? "car_event_id = ?" : "event_id = ? AND car_event_id IS NULL") +
      " ORDER BY created_at, id";
  // carEventId wins when both ids are given, and the report then covers that car event alone. With
  // neither, the query asks for event 0.
  auto refused = db_.query(ctx, refusedSql, {carEventId ? *carEventId : eventId.value_or(0)},
                           [&](const Row& r) -> Status {
                             out.push_back({r.text(0),
                                            r.text(1),
                                            {r.text(2), r.optTime(3), r.text(4)},
                                            {r.text(5), r.optTime(6), r.text(7)}});
                             return {};
                           });
  if (!refused) return fail(wrap(refused.error(), "conflict report"));
  // The comparisons below work on whole events, so a car event's report ends with its refused
  // rows.
  if (carEventId || !eventId) return out;

  // Visitors holding tickets from two instances: a ticket's letter names its issuer.
  std::map<std::string, std::string> issuers{{upperFirst(ownId), ownId}};
  auto known = db_.query(ctx, "SELECT letter, instance_id FROM sync_instances", {},
                         [&](const Row& r) -> Status {
                           // Overwrites, so an instance listed under this server's own letter
                           // replaces the entry made from ownId. The lookup uses upper-case
                           // letters, so a letter stored in lower case would not be found.
                           issuers[r.text(0)] = r.text(1);
                           return {};
                         });
  if (!known) return fail(wrap(known.error(), "conflict report"));
  // With ownId "venue", the code "v123" is looked up as "V" and gives "venue". A letter that
  // belongs to no known instance gives an empty name, and the ticket is still reported.
  auto issuerOf = [&](const std::string& code) {
    auto it = issuers.find(upperFirst(code));
    return it == issuers.end() ? std::string() : it->second;
  };
  // Rows of one key in order: the first against each later one.
  struct Side {
    std::string key;
    ConflictSide side;
  };
  // Needs rows sorted by key, because it compares neighbours only. Three rows of A and one of B
  // give the pairs A1-A2 and A1-A3 and nothing for B; i then jumps to the start of the next key.
  auto pairUp = [&](const std::string& kind, const std::vector<Side>& rows) {
    for (std::size_t i = 0; i < rows.size();) {
      std::size_t j = i + 1;
      for (; j < rows.size() && rows[j].key == rows[i].key; ++j) {
        out.push_back({kind, rows[i].key, rows[i].side, rows[j].side});
      }
      i = j;
    }
  };
  std::vector<Side> tickets;
  auto twoTickets = db_.query(
      ctx,
      "SELECT participant_email, code, created_at FROM barcodes WHERE event_id = ? AND "
      "participant_email IN (SELECT participant_email FROM barcodes WHERE event_id = ? "
      "GROUP BY participant_email HAVING COUNT(*) > 1) ORDER BY participant_email, created_at, id",
      {*eventId, *eventId}, [&](const Row& r) -> Status {
        const std::string code = r.text(1);
        tickets.push_back({r.text(0), {issuerOf(code), r.time(2), "code=" + code}});
        return {};
      });
  if (!twoTickets) return fail(wrap(twoTickets.error(), "conflict report"));
  pairUp("two_tickets", tickets);
  std::vector<Side> checkins;
  // Sorting by time puts the earliest check-in on the stored side of each pair. The instance id
  // settles equal times, so the report keeps its order from one call to the next.
  auto twoCheckins = db_.query(
      ctx,
      "SELECT email, instance_id, checked_in_at FROM sync_checkins WHERE event_id = ? AND "
      "email IN (SELECT email FROM sync_checkins WHERE event_id = ? GROUP BY email "
      "HAVING COUNT(*) > 1) ORDER BY email, checked_in_at, instance_id",
      {*eventId, *eventId}, [&](const Row& r) -> Status {
        checkins.push_back({r.text(0), {r.text(1), r.time(2), "checked in"}});
        return {};
      });
  if (!twoCheckins) return fail(wrap(twoCheckins.error(), "conflict report"));
  pairUp("two_checkins", checkins);
  return out;
}

Result<std::string> Repo::GetSyncStatus(const Context& ctx) {
  // Stays empty when no status has been saved yet, so callers must take "" as "nothing known".
  std::string body;
  auto got = db_.queryOne(ctx, "SELECT body FROM sync_status WHERE kind = 'link'", {},
                          [&](const Row& r) -> Status {
                            body = r.text(0);
                            return {};
                          });
  if (!got) return fail(wrap(got.error(), "get sync status"));
  return body;
}

Status Repo::SetSyncStatus(const Context& ctx, const std::string& body) {
  // The fixed kind 'link' keeps a single row that each call overwrites; no earlier status remains.
  auto n = db_.exec(ctx,
                    "INSERT INTO sync_status (kind, body) VALUES ('link', ?) ON CONFLICT (kind) DO UPDATE "
                    "SET body = excluded.body",
                    {body});
  if (!n) return fail(wrap(n.error(), "set sync status"));
  return {};
}

}  // namespace evenko::storage
