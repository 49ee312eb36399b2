#include "service/sync_service.hpp"

#include <map>
#include <thread>

#include "core/json.hpp"
#include "core/gzip.hpp"
#include "core/http_client.hpp"
#include "log/log.hpp"
#include "service/sync_texts.hpp"
#include "telemetry/telemetry.hpp"

namespace evenko::service {

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

constexpr auto kDefaultHTTPTimeout = 60s;
constexpr auto kWaitStep = 50ms;
// Registrations or tickets decoded and merged at a time on receipt.
constexpr std::size_t kReadChunk = 20000;
// Registrations, or tickets, pushed per request: each page is answered and marked before
// the next, so a slow uplink keeps what it carried (5,000 registrations are about 2.7 MB
// of JSON, a few hundred kilobytes compressed).
constexpr std::size_t kPushPage = 5000;
// Pages per part of one push at the most (a guard; each page marks what it sent).
constexpr int kMaxPagesPerPart = 100000;

void addCounts(PushAcceptedCounts& to, const PushAcceptedCounts& n) {
  to.Participants += n.Participants;
  to.Barcodes += n.Barcodes;
  to.Winners += n.Winners;
  to.WinnersExcluded += n.WinnersExcluded;
  to.CarEvents += n.CarEvents;
  to.CarQRs += n.CarQRs;
  to.CarVotes += n.CarVotes;
  to.CarWinners += n.CarWinners;
}

// A stamp from elsewhere never lies ahead of this side's own now by more than a minute: a
// later one (a box whose clock runs fast, a hostile body) is taken as now, so that it
// cannot outrank every later edit of the row.
class StampLimit {
 public:
  SysTime operator()(SysTime t) const { return t > limit_ ? now_ : t; }
  template <class Row>
  void clamp(Row& r) const {
    r.CreatedAt = (*this)(r.CreatedAt);
    r.UpdatedAt = (*this)(r.UpdatedAt);
  }

 private:
  SysTime now_ = nowUtc();
  SysTime limit_ = now_ + 1min;
};

// What a reading of the online server's clock is off by at most, beyond half the exchange's
// time: its X-Server-Time header is exact; the Date header (from servers without it) counts
// whole seconds.
constexpr auto kExactSlack = 5ms;
constexpr auto kDateSlack = 1s;
// Beyond this, a venue's clock is said to be off, in the log and the sync status.
constexpr auto kClockWarning = 1min;

std::chrono::nanoseconds absolute(std::chrono::nanoseconds d) { return d < 0ns ? -d : d; }

// A failure of the exchange with the online instance (also an answer that cannot be read)
// keeps its text and is marked as one.
Error linkFault(Error e) {
  e.absorbKinds(Error::of(ErrSyncFailed));
  return e;
}

// The local car event or card of a parent external id; an empty id is not found.
template <class T, class Lookup>
Result<T> byExternalId(const std::string& externalId, Lookup lookup) {
  if (externalId.empty()) return failMsg("empty external_id");
  return lookup(externalId);
}

// Rows pushed, by table, with the change count that was sent.
using Sent = std::vector<std::pair<std::int64_t, std::int64_t>>;

template <class T>
Sent sentRows(const std::vector<T>& rows) {
  Sent out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.emplace_back(r.ID, r.Rev);
  return out;
}

// Remembers which event ids exist here, for the rows of one push.
class KnownEvents {
 public:
  explicit KnownEvents(storage::Repo& repo) : repo_(repo) {}
  Result<bool> has(const Context& ctx, std::int64_t id) {
    if (auto it = known_.find(id); it != known_.end()) return it->second;
    auto exists = repo_.EventExists(ctx, id);
    if (!exists) return fail(exists.error());
    known_.emplace(id, *exists);
    return *exists;
  }

 private:
  storage::Repo& repo_;
  std::map<std::int64_t, bool> known_;
};

}  // namespace

// Rows skipped in one exchange, logged when it ends as one warning per reason with how
// many and the first few keys: never a line per row (a hostile body may skip millions).
class SyncSkips {
 public:
  explicit SyncSkips(const Context& ctx) : ctx_(ctx) {}
  SyncSkips(const SyncSkips&) = delete;
  SyncSkips& operator=(const SyncSkips&) = delete;
  ~SyncSkips() {
    for (const auto& [msg, r] : reasons_) {
      std::string keys;
      for (const auto& k : r.first) keys += (keys.empty() ? "" : "; ") + k;
      log::warn(ctx_, msg, {{"count", r.count}, {"first", keys}});
    }
  }
  void add(std::string msg, std::string key) {
    Reason& r = reasons_[std::move(msg)];
    if (r.count++ < kKeysShown) r.first.push_back(std::move(key));
  }

 private:
  const Context& ctx_;
  static constexpr std::int64_t kKeysShown = 5;
  struct Reason {
    std::int64_t count = 0;
    std::vector<std::string> first;
  };
  std::map<std::string, Reason> reasons_;
};

SyncService::SyncService(storage::Repo& repo, SyncConfig cfg) : repo_(repo), cfg_(std::move(cfg)) {}

// ---- the offline side ----

Status SyncService::Run(const Context& ctx) {
  if (cfg_.InstanceType != "offline") return failMsg("sync.Run: only offline instance runs Run");
  // One run at a time: wait for a running one, as long as this run's context allows.
  std::unique_lock lock(running_, std::defer_lock);
  while (!lock.try_lock_for(kWaitStep)) {
    if (auto e = ctx.err()) return fail(wrap(*e, "wait for the running sync"));
  }
  // Pages pushed and answered are marked before the next goes out; a push that fails on
  // the way keeps the pages sent before.
  auto sent = pushPages(ctx);
  Status pushed;
  if (!sent) {
    pushed = fail(sent.error());
    log::error(ctx, "sync push failed", {{"error", pushed.error().text()}});
  }
  auto pulled = pull(ctx, {}, sent && *sent ? &(*sent)->rows : nullptr);
  if (!pulled) return fail(wrap(pulled.error(), "sync pull"));
  if (!pushed) return fail(wrap(pushed.error(), "sync push"));
  return {};
}

Status SyncService::Push(const Context& ctx) {
  auto sent = pushPages(ctx);
  if (!sent) return fail(sent.error());
  return {};
}

Result<std::optional<SyncService::PushSent>> SyncService::pushPages(const Context& ctx) {
  PushedRows pushed;
  std::optional<PushSent> total;
  for (PushPart part : {PushPart::Registrations, PushPart::Tickets, PushPart::Rest}) {
    // Bounded, in case rows kept changing under the push: every page marks what it sent.
    for (int page = 0; page < kMaxPagesPerPart; ++page) {
      std::size_t read = 0;
      auto sent = sendPush(ctx, part, pushed, read);
      if (!sent) return fail(sent.error());
      if (*sent) {
        if (auto st = markPushed(ctx, **sent); !st) return fail(st.error());
        if (!total) total.emplace();
        addCounts(total->accepted, (*sent)->accepted);
        total->conflicts += (*sent)->conflicts;
      }
      if (part == PushPart::Rest || read < kPushPage) break;
    }
  }
  if (!total) return total;
  pushed.seal();
  total->rows = std::move(pushed);
  const auto& n = total->accepted;
  log::info(ctx, "sync push done",
            {{"participants", n.Participants},
             {"barcodes", n.Barcodes},
             {"winners", n.Winners},
             {"winners_excluded", n.WinnersExcluded},
             {"car_events", n.CarEvents},
             {"car_qrs", n.CarQRs},
             {"car_votes", n.CarVotes},
             {"car_winners", n.CarWinners},
             {"conflicts", total->conflicts}});
  if (total->conflicts > 0) {
    log::warn(ctx, "sync push: tickets refused online, their code belongs to another visitor",
              {{"count", total->conflicts}});
  }
  return total;
}

Status SyncService::Pull(const Context& ctx) {
  return pull(ctx, {}, nullptr);
}

Result<std::optional<SyncService::PushSent>> SyncService::sendPush(const Context& ctx,
                                                                   PushPart part,
                                                                   PushedRows& pushed,
                                                                   std::size_t& read) {
  // The small lists go in the last page, after every registration and ticket they name.
  const bool rest = part == PushPart::Rest;
  using RowsOf = Result<std::vector<storage::Winner>>;
  auto winners = rest ? repo_.UnsyncedWinners(ctx) : RowsOf(std::in_place);
  if (!winners) return fail(winners.error());
  auto excluded = rest ? repo_.UnsyncedWinnersExcluded(ctx)
                       : Result<std::vector<storage::WinnerExcluded>>(std::in_place);
  if (!excluded) return fail(excluded.error());
  auto carEvents = rest ? repo_.UnsyncedCarEvents(ctx)
                        : Result<std::vector<storage::CarEvent>>(std::in_place);
  if (!carEvents) return fail(carEvents.error());
  auto carQRs =
      rest ? repo_.UnsyncedCarQRs(ctx) : Result<std::vector<storage::CarQR>>(std::in_place);
  if (!carQRs) return fail(carQRs.error());
  auto carVotes =
      rest ? repo_.UnsyncedCarVotes(ctx) : Result<std::vector<storage::CarVote>>(std::in_place);
  if (!carVotes) return fail(carVotes.error());
  auto carWinners = rest ? repo_.UnsyncedCarWinners(ctx)
                         : Result<std::vector<storage::CarWinner>>(std::in_place);
  if (!carWinners) return fail(carWinners.error());

  PushRequest req;
  req.InstanceID = cfg_.InstanceID;
  auto items = toWinnerPushItems(ctx, *winners, *excluded);
  if (!items) return fail(items.error());
  auto qrs = wrapCarQRs(ctx, *carQRs);
  if (!qrs) return fail(qrs.error());
  auto votes = wrapCarVotes(ctx, *carVotes);
  if (!votes) return fail(votes.error());
  auto carWinnerItems = wrapCarWinners(ctx, *carWinners);
  if (!carWinnerItems) return fail(carWinnerItems.error());

  // A row holding a control character in a text (from a database older than the checks
  // on input) would be refused online and block every push after it: it is left out,
  // named once in the log, and counted as sent until it changes here.
  std::map<std::string, Sent> refused;
  auto refuse = [&](const char* table, std::int64_t id, std::int64_t rev, const std::string& name,
                    std::string_view field) {
    log::warn(ctx, "skip row in push: control character",
              {{"row", name}, {"field", std::string(field)}});
    refused[table].emplace_back(id, rev);
  };
  auto keepText = [&]<class W, class R>(const char* table, std::vector<W>& wire,
                                       std::vector<R>& rows, auto nameOf) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < wire.size(); ++i) {
      if (auto field = controlCharField(wire[i])) {
        refuse(table, rows[i].ID, rows[i].Rev, nameOf(wire[i]), *field);
        continue;
      }
      if (kept != i) {
        wire[kept] = std::move(wire[i]);
        rows[kept] = std::move(rows[i]);
      }
      ++kept;
    }
    wire.resize(kept);
    rows.resize(kept);
  };
  {
    std::vector<WinnerPushItem> won(items->begin(),
                                    items->begin() + static_cast<long>(winners->size()));
    std::vector<WinnerPushItem> out(items->begin() + static_cast<long>(winners->size()),
                                    items->end());
    keepText("winners", won, *winners, [](const WinnerPushItem& w) { return rowName(w, false); });
    keepText("winners_excluded", out, *excluded,
             [](const WinnerPushItem& w) { return rowName(w, true); });
    items->assign(won.begin(), won.end());
    items->insert(items->end(), out.begin(), out.end());
  }
  {
    std::vector<storage::CarEvent> wire = *carEvents;
    keepText("car_events", wire, *carEvents, [](const auto& r) { return rowName(r); });
  }
  keepText("car_qrs", *qrs, *carQRs, [](const auto& r) { return rowName(r); });
  keepText("car_votes", *votes, *carVotes, [](const auto& r) { return rowName(r); });
  keepText("car_winners", *carWinnerItems, *carWinners, [](const auto& r) { return rowName(r); });
  // What is sent, as it is sent: each row's id and change count, marked after the answer.
  // Registrations and tickets, the long lists, go from storage into the body row by row, a
  // page of them at most.
  std::pair<const char*, Sent> marks[] = {
      {"events_participants", {}},           {"barcodes", {}},
      {"winners", sentRows(*winners)},       {"winners_excluded", sentRows(*excluded)},
      {"car_events", sentRows(*carEvents)},  {"car_qrs", sentRows(*carQRs)},
      {"car_votes", sentRows(*carVotes)},    {"car_winners", sentRows(*carWinners)},
  };
  req.Winners.assign(items->begin(), items->begin() + static_cast<long>(winners->size()));
  req.WinnersExcluded.assign(items->begin() + static_cast<long>(winners->size()), items->end());
  req.CarEvents = std::move(*carEvents);
  req.CarQRs = std::move(*qrs);
  req.CarVotes = std::move(*votes);
  req.CarWinners = std::move(*carWinnerItems);
  // The body is written in one piece of about its final size.
  RowCounts expected;
  if (part == PushPart::Registrations) {
    if (auto n = repo_.CountUnsynced(ctx, "events_participants")) {
      expected.participants = std::min(static_cast<std::size_t>(*n), kPushPage);
    }
  }
  if (part == PushPart::Tickets) {
    if (auto n = repo_.CountUnsynced(ctx, "barcodes")) {
      expected.barcodes = std::min(static_cast<std::size_t>(*n), kPushPage);
    }
  }
  auto text = encodePush(
      req,
      [&](const std::function<void(const storage::Participant&)>& add) -> Status {
        if (part != PushPart::Registrations) return {};
        return repo_.EachUnsyncedParticipant(ctx, kPushPage, [&](const storage::Participant& p) -> Status {
          ++read;
          if (auto field = controlCharField(p)) {
            refuse("events_participants", p.ID, p.Rev, rowName(p), *field);
            return {};
          }
          marks[0].second.emplace_back(p.ID, p.Rev);
          pushed.add(p);
          add(p);
          return {};
        });
      },
      [&](const std::function<void(const storage::Barcode&)>& add) -> Status {
        if (part != PushPart::Tickets) return {};
        return repo_.EachUnsyncedBarcode(ctx, kPushPage, [&](const storage::Barcode& b) -> Status {
          ++read;
          if (auto field = controlCharField(b)) {
            refuse("barcodes", b.ID, b.Rev, rowName(b), *field);
            return {};
          }
          marks[1].second.emplace_back(b.ID, b.Rev);
          pushed.add(b);
          add(b);
          return {};
        });
      },
      expected);
  if (!text) return fail(text.error());
  for (const auto& [table, rows] : refused) {
    if (auto st = repo_.MarkPushed(ctx, table, rows); !st) {
      return fail(wrap(st.error(), "mark {} refused", table));
    }
  }
  if (std::all_of(std::begin(marks), std::end(marks),
                  [](const auto& m) { return m.second.empty(); })) {
    return std::optional<PushSent>();
  }

  auto body = postJSON(ctx, "/sync/push", std::move(*text));
  if (!body) return fail(linkFault(wrap(body.error(), "push request")));
  auto answer = decodePushResponse(*body);
  if (!answer) return fail(linkFault(wrap(answer.error(), "push request")));
  PushSent out;
  out.accepted = answer->Accepted;
  out.conflicts = answer->Conflicts;
  for (auto& [table, rows] : marks) out.marks.emplace_back(table, std::move(rows));
  return std::optional<PushSent>(std::move(out));
}

Status SyncService::markPushed(const Context& ctx, const PushSent& sent) {
  for (const auto& [table, rows] : sent.marks) {
    if (auto st = repo_.MarkPushed(ctx, table, rows); !st) {
      return fail(wrap(st.error(), "mark {} synced", table));
    }
  }
  return {};
}

Status SyncService::pull(const Context& ctx, const std::function<void()>& beforeMerge,
                         const PushedRows* pushed) {
  auto since = repo_.GetPullCursor(ctx);
  if (!since) return fail(wrap(since.error(), "get pull cursor"));
  log::info(ctx, "sync pull start", {{"since", formatRFC3339(*since)}});
  PullRequest req{.InstanceID = cfg_.InstanceID, .Since = *since};
  auto body = postJSON(ctx, "/sync/pull", encode(req));
  if (!body) return fail(linkFault(wrap(body.error(), "pull request")));
  auto opened = openPullResponse(*body);
  if (!opened) return fail(linkFault(wrap(opened.error(), "pull request")));
  const PullResponse* answer = &opened->rest;
  if (beforeMerge) beforeMerge();
  SyncSkips skips(ctx);
  const StampLimit stamps;

  for (const auto& e : answer->Events) {
    if (auto st = repo_.UpsertEvent(ctx, e); !st) {
      return fail(wrap(st.error(), "apply event {}", e.ID));
    }
  }
  // Registrations and tickets are read from the answer and merged a part at a time.
  std::int64_t participants = 0, barcodes = 0;
  auto merged = storage::readChunks<storage::Participant>(
      opened->participants, kReadChunk, [&](std::vector<storage::Participant>& chunk) -> Status {
        participants += static_cast<std::int64_t>(chunk.size());
        for (auto& p : chunk) stamps.clamp(p);
        if (pushed) {
          std::erase_if(chunk, [&](const storage::Participant& p) { return pushed->cameBack(p); });
        }
        if (auto st = repo_.UpsertParticipants(ctx, chunk); !st) {
          return fail(wrap(st.error(), "apply participants"));
        }
        return {};
      });
  if (!merged) return fail(merged.error());
  merged = storage::readChunks<storage::Barcode>(
      opened->barcodes, kReadChunk, [&](std::vector<storage::Barcode>& chunk) -> Status {
        barcodes += static_cast<std::int64_t>(chunk.size());
        for (auto& b : chunk) stamps.clamp(b);
        if (pushed) {
          std::erase_if(chunk, [&](const storage::Barcode& b) { return pushed->cameBack(b); });
        }
        auto merge = repo_.UpsertBarcodes(ctx, chunk);
        if (!merge) return fail(wrap(merge.error(), "apply barcodes"));
        for (const auto& b : merge->skipped) {
          skips.add("skip barcode in pull: participant not found",
                    fmt::format("code={} event_id={} email={}", b.Code, b.EventID,
                                b.ParticipantEmail));
        }
        if (auto st = takenCodes(ctx, merge->taken, "online", "pull", skips); !st) return st;
        return {};
      });
  if (!merged) return fail(merged.error());
  for (bool excluded : {false, true}) {
    auto won = mergeWinnerItems(ctx, excluded ? answer->WinnersExcluded : answer->Winners,
                                excluded, "pull", "apply", skips, {});
    if (!won) return fail(won.error());
  }
  auto cars = mergeCarRows(ctx, answer->CarEvents, answer->CarQRs, answer->CarVotes,
                           answer->CarWinners, "pull", "apply", skips);
  if (!cars) return fail(cars.error());
  if (auto st = repo_.SetPullCursor(ctx, answer->ServerTime); !st) {
    return fail(wrap(st.error(), "set pull cursor"));
  }
  log::info(ctx, "sync pull done",
            {{"events", static_cast<std::int64_t>(answer->Events.size())},
             {"participants", participants},
             {"barcodes", barcodes},
             {"car_events", static_cast<std::int64_t>(answer->CarEvents.size())},
             {"car_qrs", static_cast<std::int64_t>(answer->CarQRs.size())},
             {"car_votes", static_cast<std::int64_t>(answer->CarVotes.size())},
             {"car_winners", static_cast<std::int64_t>(answer->CarWinners.size())},
             {"server_time", formatRFC3339(answer->ServerTime)}});
  return {};
}

// The online server's clock, as its answer tells it (X-Server-Time, or the Date header of a
// server without it; set while the answer was written, somewhere between sending and
// receiving here): the correction that brings this instance's stamps to it. A difference
// within what the reading can tell is none; the correction moves only when the clocks
// have moved apart by more than that.
void SyncService::learnClock(const Context& ctx, const http::ClientReply& reply,
                             std::chrono::system_clock::time_point sent,
                             std::chrono::system_clock::time_point received) {
  SysTime theirs;
  std::chrono::nanoseconds slack = (received - sent) / 2;
  if (auto exact = parseRFC3339(reply.header("X-Server-Time"))) {
    theirs = *exact;
    slack += kExactSlack;
  } else if (auto date = parseHttpDate(reply.header("Date"))) {
    theirs = SysTime::fromSystem(*date + 500ms);
    slack += kDateSlack;
  } else {
    return;
  }
  const SysTime middle = SysTime::fromSystem(sent + (received - sent) / 2);
  const std::chrono::nanoseconds offset = theirs - middle;
  const std::chrono::nanoseconds correction = absolute(offset) <= slack ? 0ns : offset;
  const std::chrono::nanoseconds previous = clockCorrection();
  if (absolute(correction - previous) <= slack) return;
  setClockCorrection(correction);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(correction).count();
  if (absolute(correction) > kClockWarning) {
    log::warn(ctx, "clock differs from the online server", {{"offset_seconds", seconds}});
  } else {
    log::info(ctx, "clock set by the online server", {{"offset_seconds", seconds}});
  }
}

Result<std::string> SyncService::postJSON(const Context& ctx, std::string_view path,
                                          std::string request) {
  http::ClientRequest req;
  req.url = cfg_.RemoteURL + std::string(path);
  req.headers = {{"Content-Type", "application/json"}, {"X-Sync-Token", cfg_.SyncToken}};
  // Bodies travel compressed both ways (the answer's by curl's Accept-Encoding): JSON of
  // registrations shrinks several times, which a mobile uplink needs.
  auto packed = gzipCompress(request);
  if (!packed) return fail(wrap(packed.error(), "compress"));
  req.body = std::move(*packed);
  req.headers.emplace_back("Content-Encoding", "gzip");
  req.timeout = cfg_.HTTPTimeout.count() > 0 ? cfg_.HTTPTimeout
                                             : std::chrono::nanoseconds(kDefaultHTTPTimeout);
  // The online server continues the venue's trace from the headers.
  static const telemetry::Tracer tracer("evenko/sync");
  telemetry::Span span = telemetry::enabled()
                             ? tracer.start(ctx, "POST " + std::string(path),
                                            {{"http.method", "POST"}, {"url.path", path}},
                                            telemetry::SpanKind::Client)
                             : telemetry::Span(ctx);
  telemetry::injectHeaders(span.context(), [&req](std::string_view name, std::string_view value) {
    req.headers.emplace_back(std::string(name), std::string(value));
  });
  const auto sent = std::chrono::system_clock::now();
  auto reply = http::post(span.context(), req);
  if (reply) learnClock(ctx, *reply, sent, std::chrono::system_clock::now());
  if (reply) span.setAttribute("http.status_code", reply->status);
  if (!reply || reply->status >= 400) span.setErrorStatus(reply ? "status " + std::to_string(reply->status) : reply.error().text());
  if (!reply) return fail(wrap(reply.error(), "do request"));
  if (reply->status < 200 || reply->status > 299) {
    return failMsg(fmt::format("status {}: {}", reply->status, reply->body));
  }
  return std::move(reply->body);
}

// ---- conversions ----

Result<std::vector<WinnerPushItem>> SyncService::toWinnerPushItems(
    const Context& ctx, const std::vector<storage::Winner>& winners,
    const std::vector<storage::WinnerExcluded>& excluded) {
  std::vector<WinnerPushItem> out;
  out.reserve(winners.size() + excluded.size());
  auto item = [&](const auto& row) -> Result<WinnerPushItem> {
    auto email = repo_.LookupParticipantEmail(ctx, row.ParticipantID);
    if (!email) {
      return fail(wrap(email.error(), "lookup email for participant {}", row.ParticipantID));
    }
    WinnerPushItem w;
    w.EventID = row.EventID;
    w.ParticipantEmail = std::move(*email);
    w.ExternalID = row.ExternalID;
    w.SourceInstance = row.SourceInstance;
    w.CreatedAt = row.CreatedAt;
    w.UpdatedAt = row.UpdatedAt;
    return w;
  };
  for (const auto& r : winners) {
    auto w = item(r);
    if (!w) return fail(w.error());
    w->WonAt = r.WonAt;
    out.push_back(std::move(*w));
  }
  for (const auto& r : excluded) {
    auto w = item(r);
    if (!w) return fail(w.error());
    w->ExcludedAt = r.ExcludedAt;
    out.push_back(std::move(*w));
  }
  return out;
}

Result<std::vector<CarQRWire>> SyncService::wrapCarQRs(const Context& ctx,
                                                       const std::vector<storage::CarQR>& list) {
  std::vector<CarQRWire> out;
  out.reserve(list.size());
  for (const auto& q : list) {
    auto event = repo_.GetCarEvent(ctx, q.CarEventID);
    if (!event) return fail(wrap(event.error(), "car_qr {} parent lookup", q.ID));
    out.push_back(CarQRWire{q, event->ExternalID.value_or("")});
  }
  return out;
}

Result<std::vector<CarVoteWire>> SyncService::wrapCarVotes(
    const Context& ctx, const std::vector<storage::CarVote>& list) {
  std::vector<CarVoteWire> out;
  out.reserve(list.size());
  for (const auto& v : list) {
    auto event = repo_.GetCarEvent(ctx, v.CarEventID);
    if (!event) return fail(wrap(event.error(), "car_vote {} event lookup", v.ID));
    auto qr = repo_.GetCarQR(ctx, v.CarQRID);
    if (!qr) return fail(wrap(qr.error(), "car_vote {} qr lookup", v.ID));
    out.push_back(CarVoteWire{v, event->ExternalID.value_or(""), qr->ExternalID.value_or("")});
  }
  return out;
}

Result<std::vector<CarWinnerWire>> SyncService::wrapCarWinners(
    const Context& ctx, const std::vector<storage::CarWinner>& list) {
  std::vector<CarWinnerWire> out;
  out.reserve(list.size());
  for (const auto& w : list) {
    auto event = repo_.GetCarEvent(ctx, w.CarEventID);
    if (!event) return fail(wrap(event.error(), "car_winner {} event lookup", w.ID));
    auto qr = repo_.GetCarQR(ctx, w.CarQRID);
    if (!qr) return fail(wrap(qr.error(), "car_winner {} qr lookup", w.ID));
    out.push_back(
        CarWinnerWire{w, event->ExternalID.value_or(""), qr->ExternalID.value_or("")});
  }
  return out;
}

// ---- car rows, merged alike on both sides ----

Result<PushAcceptedCounts> SyncService::mergeCarRows(const Context& ctx,
                                                     const std::vector<storage::CarEvent>& events,
                                                     std::vector<CarQRWire> qrs,
                                                     std::vector<CarVoteWire> votes,
                                                     std::vector<CarWinnerWire> winners,
                                                     std::string_view side,
                                                     std::string_view verb, SyncSkips& skipped) {
  PushAcceptedCounts n;
  auto carEventOf = [&](const std::string& ext) {
    return byExternalId<storage::CarEvent>(
        ext, [&](const std::string& x) { return repo_.GetCarEventByExternalID(ctx, x); });
  };
  auto carQROf = [&](const std::string& ext) {
    return byExternalId<storage::CarQR>(
        ext, [&](const std::string& x) { return repo_.GetCarQRByExternalID(ctx, x); });
  };
  const StampLimit stamps;
  for (storage::CarEvent e : events) {
    stamps.clamp(e);
    if (auto st = repo_.UpsertCarEvent(ctx, e); !st) {
      return fail(wrap(st.error(), "{} car_event {}", verb, e.ExternalID.value_or("")));
    }
    ++n.CarEvents;
  }
  for (auto& w : qrs) {
    stamps.clamp(w.QR);
    auto parent = carEventOf(w.CarEventExternalID);
    if (!parent) {
      skipped.add(fmt::format("skip car_qr in {}: parent event not found", side),
                  fmt::format("external_id={} parent_external_id={}",
                              w.QR.ExternalID.value_or(""), w.CarEventExternalID));
      continue;
    }
    w.QR.CarEventID = parent->ID;
    if (auto st = repo_.UpsertCarQR(ctx, w.QR); !st) {
      return fail(wrap(st.error(), "{} car_qr {}", verb, w.QR.ExternalID.value_or("")));
    }
    ++n.CarQRs;
  }
  // Votes and car winners: both parents by their external ids.
  auto parents = [&](std::string_view kind, const std::string& eventExt,
                     const std::string& qrExt) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    auto event = carEventOf(eventExt);
    if (!event) {
      skipped.add(fmt::format("skip {} in {}: parent event not found", kind, side),
                  fmt::format("ext={}", eventExt));
      return std::nullopt;
    }
    auto qr = carQROf(qrExt);
    if (!qr) {
      skipped.add(fmt::format("skip {} in {}: parent qr not found", kind, side),
                  fmt::format("ext={}", qrExt));
      return std::nullopt;
    }
    return std::pair{event->ID, qr->ID};
  };
  for (auto& w : votes) {
    stamps.clamp(w.Vote);
    auto ids = parents("car_vote", w.CarEventExternalID, w.CarQRExternalID);
    if (!ids) continue;
    std::tie(w.Vote.CarEventID, w.Vote.CarQRID) = *ids;
    if (auto st = repo_.UpsertCarVote(ctx, w.Vote); !st) {
      return fail(wrap(st.error(), "{} car_vote {}", verb, w.Vote.ExternalID.value_or("")));
    }
    ++n.CarVotes;
  }
  for (auto& w : winners) {
    stamps.clamp(w.Winner);
    auto ids = parents("car_winner", w.CarEventExternalID, w.CarQRExternalID);
    if (!ids) continue;
    std::tie(w.Winner.CarEventID, w.Winner.CarQRID) = *ids;
    if (auto st = repo_.UpsertCarWinner(ctx, w.Winner); !st) {
      return fail(wrap(st.error(), "{} car_winner {}", verb, w.Winner.ExternalID.value_or("")));
    }
    ++n.CarWinners;
  }
  return n;
}

// ---- winners, merged alike on both sides ----

Result<std::int64_t> SyncService::mergeWinnerItems(const Context& ctx,
                                                   const std::vector<WinnerPushItem>& items,
                                                   bool excluded, std::string_view side,
                                                   std::string_view verb, SyncSkips& skips,
                                                   const EventCheck& eventKnown) {
  const std::string_view kind = excluded ? "winner_excluded" : "winner";
  const StampLimit stamps;
  std::int64_t merged = 0;
  for (const auto& w : items) {
    if (eventKnown) {
      auto known = eventKnown(w.EventID, kind);
      if (!known) return fail(known.error());
      if (!*known) continue;
    }
    auto local = repo_.LookupParticipantIDByEmail(ctx, w.EventID, w.ParticipantEmail);
    if (!local) {
      skips.add(fmt::format("skip {} in {}: participant not found", kind, side),
                fmt::format("event_id={} email={}", w.EventID, w.ParticipantEmail));
      continue;
    }
    // Winners and skipped visitors have one shape but for their time column.
    auto rowOf = [&]<class Row>(SysTime Row::*at, SysTime value) {
      Row row;
      row.EventID = w.EventID;
      row.ParticipantID = *local;
      row.*at = stamps(value);
      row.ExternalID = w.ExternalID;
      row.SourceInstance = w.SourceInstance;
      row.CreatedAt = stamps(w.CreatedAt);
      row.UpdatedAt = stamps(w.UpdatedAt);
      return row;
    };
    const Status st =
        excluded
            ? repo_.UpsertWinnerExcluded(
                  ctx, rowOf(&storage::WinnerExcluded::ExcludedAt, w.ExcludedAt))
            : repo_.UpsertWinner(ctx, rowOf(&storage::Winner::WonAt, w.WonAt));
    if (!st) {
      return fail(wrap(st.error(), "{} {} (event={} email={})", verb, kind, w.EventID,
                       w.ParticipantEmail));
    }
    ++merged;
  }
  return merged;
}

// ---- keys that never move ----

// Tickets whose code is stored here for another visitor: never moved to the incoming one,
// named in the log and kept for the organisers' conflict report.
Status SyncService::takenCodes(const Context& ctx, const std::vector<storage::Repo::TakenCode>& taken,
                               const std::string& from, std::string_view side, SyncSkips& skips) {
  if (taken.empty()) return {};
  std::vector<storage::Repo::SyncConflict> conflicts;
  conflicts.reserve(taken.size());
  for (const auto& t : taken) {
    const std::string incoming =
        fmt::format("event={} email={}", t.incoming.EventID, t.incoming.ParticipantEmail);
    skips.add(fmt::format("refuse barcode in {}: code stored for another visitor", side),
              fmt::format("code={} stored {} incoming {}", t.incoming.Code, t.holder, incoming));
    conflicts.push_back({.Kind = "ticket_code",
                         .EventID = t.incoming.EventID,
                         .Key = t.incoming.Code,
                         .Stored = t.holder,
                         .Incoming = incoming,
                         .InstanceID = from});
  }
  if (auto st = repo_.RecordSyncConflicts(ctx, conflicts); !st) return fail(st.error());
  return {};
}

// The letter a sender's ticket codes begin with belongs to it alone: a second instance id
// with the same first letter (or this server's own) would issue codes from its space.
Status SyncService::registerSender(const Context& ctx, const std::string& instanceId) {
  if (instanceId.empty()) return {};
  char c = instanceId.front();
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};  // issues no codes
  const std::string letter(1, c);
  const std::string own = cfg_.InstanceID;
  if (!own.empty() && instanceId != own &&
      std::toupper(static_cast<unsigned char>(own.front())) == static_cast<unsigned char>(c)) {
    return fail(Error::msg(fmt::format("instance letter {} is already used by {}: give this "
                                       "instance an id that begins with another letter",
                                       letter, own))
                    .absorbKinds(Error::of(ErrInstanceLetterTaken)));
  }
  return repo_.RegisterSyncInstance(ctx, instanceId, letter);
}

// ---- the online side ----

Result<PushResponse> SyncService::AcceptPush(const Context& ctx, const PushBody& body) {
  // Checked whole before anything is merged: one row that can never be stored refuses the
  // push by name and leaves nothing half stored.
  if (auto st = checkPushTexts(body); !st) return fail(st.error());
  const PushRequest& req = body.rest;
  if (auto st = registerSender(ctx, req.InstanceID); !st) return fail(st.error());
  SyncSkips skips(ctx);
  const StampLimit stamps;
  PushResponse out;
  out.OK = true;
  auto& n = out.Accepted;
  KnownEvents events(repo_);
  // Rows of an event this server does not know are skipped: events are made here.
  auto eventKnown = [&](std::int64_t id, std::string_view kind) -> Result<bool> {
    auto known = events.has(ctx, id);
    if (!known) return fail(known.error());
    if (!*known) {
      skips.add(fmt::format("skip {} in push: event not found", kind),
                fmt::format("event_id={}", id));
    }
    return *known;
  };

  // Rows of unknown events leave each part (in place: a part holds many thousands).
  Status eventsRead;
  auto unknownEvent = [&](std::int64_t eventId, std::string_view kind) {
    if (!eventsRead) return false;
    auto known = eventKnown(eventId, kind);
    if (!known) eventsRead = fail(known.error());
    return known && !*known;
  };
  // Registrations and tickets are read from the body and merged a part at a time.
  auto merged = storage::readChunks<storage::Participant>(
      body.participants, kReadChunk, [&](std::vector<storage::Participant>& participants) -> Status {
        std::erase_if(participants, [&](const storage::Participant& p) {
          return unknownEvent(p.EventID, "participant");
        });
        for (auto& p : participants) stamps.clamp(p);
        if (!eventsRead) return fail(eventsRead.error());
        if (auto st = repo_.UpsertParticipants(ctx, participants); !st) {
          return fail(wrap(st.error(), "upsert participants"));
        }
        n.Participants += static_cast<std::int64_t>(participants.size());
        return {};
      });
  if (!merged) return fail(merged.error());
  merged = storage::readChunks<storage::Barcode>(
      body.barcodes, kReadChunk, [&](std::vector<storage::Barcode>& barcodes) -> Status {
        std::erase_if(barcodes,
                      [&](const storage::Barcode& b) { return unknownEvent(b.EventID, "barcode"); });
        for (auto& b : barcodes) stamps.clamp(b);
        if (!eventsRead) return fail(eventsRead.error());
        auto merge = repo_.UpsertBarcodes(ctx, barcodes);
        if (!merge) return fail(wrap(merge.error(), "upsert barcodes"));
        for (const auto& b : merge->skipped) {
          skips.add("skip barcode in push: participant not found",
                    fmt::format("code={} event_id={} email={}", b.Code, b.EventID,
                                b.ParticipantEmail));
        }
        if (auto st = takenCodes(ctx, merge->taken, req.InstanceID, "push", skips); !st) {
          return st;
        }
        out.Conflicts += static_cast<std::int64_t>(merge->taken.size());
        n.Barcodes += static_cast<std::int64_t>(barcodes.size() - merge->skipped.size() -
                                                merge->taken.size());
        return {};
      });
  if (!merged) return fail(merged.error());
  for (bool excluded : {false, true}) {
    auto merged = mergeWinnerItems(ctx, excluded ? req.WinnersExcluded : req.Winners, excluded,
                                   "push", "upsert", skips, eventKnown);
    if (!merged) return fail(merged.error());
    (excluded ? n.WinnersExcluded : n.Winners) = *merged;
  }

  auto cars = mergeCarRows(ctx, req.CarEvents, req.CarQRs, req.CarVotes, req.CarWinners,
                           "push", "upsert", skips);
  if (!cars) return fail(cars.error());
  n.CarEvents = cars->CarEvents;
  n.CarQRs = cars->CarQRs;
  n.CarVotes = cars->CarVotes;
  n.CarWinners = cars->CarWinners;
  return out;
}

Result<std::string> SyncService::ServePull(const Context& ctx, const std::string& instanceId,
                                           SysTime since) {
  PullResponse out;
  // Before any read, on the database's clock: a row written meanwhile comes next time.
  auto serverTime = repo_.PullServerTime(ctx);
  if (!serverTime) return fail(serverTime.error());
  out.ServerTime = *serverTime;
  log::info(ctx, "sync pull serve",
            {{"instance_id", instanceId}, {"since", formatRFC3339(since)}});
  auto events = repo_.EventsModifiedSince(ctx, since);
  if (!events) return fail(wrap(events.error(), "events modified since"));
  out.Events = std::move(*events);
  // Winners and skipped visitors of every instance travel on to the others.
  auto wonRows = repo_.WinnersModifiedSince(ctx, since);
  if (!wonRows) return fail(wrap(wonRows.error(), "winners modified since"));
  auto excludedRows = repo_.WinnersExcludedModifiedSince(ctx, since);
  if (!excludedRows) return fail(wrap(excludedRows.error(), "winners_excluded modified since"));
  auto items = toWinnerPushItems(ctx, *wonRows, *excludedRows);
  if (!items) return fail(items.error());
  const auto firstExcluded = items->begin() + static_cast<long>(wonRows->size());
  out.Winners.assign(items->begin(), firstExcluded);
  out.WinnersExcluded.assign(firstExcluded, items->end());
  auto carEvents = repo_.CarEventsModifiedSince(ctx, since);
  if (!carEvents) return fail(wrap(carEvents.error(), "car_events modified since"));
  out.CarEvents = std::move(*carEvents);
  auto carQRs = repo_.CarQRsModifiedSince(ctx, since);
  if (!carQRs) return fail(wrap(carQRs.error(), "car_qrs modified since"));
  auto qrs = wrapCarQRs(ctx, *carQRs);
  if (!qrs) return fail(qrs.error());
  out.CarQRs = std::move(*qrs);
  auto carVotes = repo_.CarVotesModifiedSince(ctx, since);
  if (!carVotes) return fail(wrap(carVotes.error(), "car_votes modified since"));
  auto votes = wrapCarVotes(ctx, *carVotes);
  if (!votes) return fail(votes.error());
  out.CarVotes = std::move(*votes);
  auto carWinners = repo_.CarWinnersModifiedSince(ctx, since);
  if (!carWinners) return fail(wrap(carWinners.error(), "car_winners modified since"));
  auto winners = wrapCarWinners(ctx, *carWinners);
  if (!winners) return fail(winners.error());
  out.CarWinners = std::move(*winners);
  // Registrations and tickets, the long lists, go from storage into the answer row by row.
  std::int64_t participants = 0, barcodes = 0;
  // The answer is written in one piece of about its final size.
  RowCounts expected;
  if (auto n = repo_.CountModifiedSince(ctx, "events_participants", since)) {
    expected.participants = static_cast<std::size_t>(*n);
  }
  if (auto n = repo_.CountModifiedSince(ctx, "barcodes", since)) {
    expected.barcodes = static_cast<std::size_t>(*n);
  }
  auto text = encodePull(
      out,
      [&](const std::function<void(const storage::Participant&)>& add) -> Status {
        auto st = repo_.EachParticipantModifiedSince(ctx, since,
                                                     [&](const storage::Participant& p) -> Status {
                                                       ++participants;
                                                       add(p);
                                                       return {};
                                                     });
        if (!st) return fail(wrap(st.error(), "participants modified since"));
        return {};
      },
      [&](const std::function<void(const storage::Barcode&)>& add) -> Status {
        auto st = repo_.EachBarcodeModifiedSince(ctx, since,
                                                 [&](const storage::Barcode& b) -> Status {
                                                   ++barcodes;
                                                   add(b);
                                                   return {};
                                                 });
        if (!st) return fail(wrap(st.error(), "barcodes modified since"));
        return {};
      },
      expected);
  if (!text) return fail(text.error());
  log::info(ctx, "sync pull serve done",
            {{"events", static_cast<std::int64_t>(out.Events.size())},
             {"participants", participants},
             {"barcodes", barcodes},
             {"car_events", static_cast<std::int64_t>(out.CarEvents.size())},
             {"car_qrs", static_cast<std::int64_t>(out.CarQRs.size())},
             {"car_votes", static_cast<std::int64_t>(out.CarVotes.size())},
             {"car_winners", static_cast<std::int64_t>(out.CarWinners.size())}});
  return text;
}

}  // namespace evenko::service
