#include "service/sync_service.hpp"

#include <map>
#include <thread>

#include "core/gzip.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "log/log.hpp"
#include "service/sync_merge.hpp"
#include "service/sync_texts.hpp"
#include "telemetry/telemetry.hpp"

namespace evenko::service {

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

constexpr auto kDefaultHTTPTimeout = 60s;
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

SyncService::SyncService(storage::Repo& repo, SyncConfig cfg)
    : repo_(repo),
      cfg_(std::move(cfg)),
      runs_(Context::background().with_attrs({{"subsystem", "sync"}}),
            [this](const Context& ctx) { return runOnce(ctx); }) {}

SyncService::~SyncService() { runs_.close(); }

// ---- the offline side ----

namespace {
Error notOffline() { return Error::msg("sync.Run: only offline instance runs Run"); }
}  // namespace

Status SyncService::Run(const Context& ctx) {
  if (cfg_.InstanceType != "offline") return fail(notOffline());
  return runs_.wait(ctx);
}

SharedRun::Ticket SyncService::Trigger(std::optional<Clock::time_point> deadline,
                                       SharedRun::Done done) {
  if (cfg_.InstanceType != "offline") {
    done(fail(notOffline()));
    return 0;
  }
  return runs_.join(deadline, std::move(done));
}

void SyncService::Withdraw(SharedRun::Ticket ticket) { runs_.withdraw(ticket); }

Status SyncService::runOnce(const Context& ctx) {
  link_.begin();
  // Pages pushed and answered are marked before the next goes out; a push that fails on
  // the way keeps the pages sent before.
  auto sent = pushPages(ctx);
  Status pushed;
  if (!sent) {
    pushed = fail(sent.error());
    log::error(ctx, "sync push failed", {{"error", pushed.error().text()}});
  }
  link_.phase("pull");
  Status outcome = pull(ctx, sent && *sent ? &(*sent)->rows : nullptr);
  if (!outcome) {
    outcome = fail(wrap(outcome.error(), "sync pull"));
  } else if (!pushed) {
    outcome = fail(wrap(pushed.error(), "sync push"));
  }
  link_.finish(outcome ? std::string() : outcome.error().text());
  // Saved also when the run was cancelled or ran out of time: the status tells how it ended.
  auto [saveCtx, done] = Context::background().with_attrs(ctx.attrs()).with_timeout(5s);
  auto st = repo_.SetSyncStatus(saveCtx, link_.saved());
  done();
  if (!st) {
    log::warn(ctx, "sync status not saved", {{"error", st.error().text()}});
  }
  return outcome;
}

Status SyncService::Restore(const Context& ctx) {
  auto text = repo_.GetSyncStatus(ctx);
  if (!text) return fail(text.error());
  if (text->empty()) return {};
  // The clock of a box without a network clock is as far off as it was: its stamps are
  // corrected from the start, not only after the first exchange.
  if (auto offset = link_.restore(*text);
      offset && clockCorrection() == std::chrono::nanoseconds(0)) {
    setClockCorrection(*offset);
  }
  return {};
}

Result<boost::json::object> SyncService::LinkStatus(const Context& ctx) {
  bj::object out;
  out["instance_id"] = cfg_.InstanceID;
  out["periodic"] = cfg_.Periodic;
  out["interval_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(cfg_.Interval).count();
  for (auto& [key, value] : link_.view()) out[key] = std::move(value);
  std::int64_t waiting = 0;
  for (const char* table : {"events_participants", "barcodes", "winners", "winners_excluded",
                            "car_events", "car_qrs", "car_votes", "car_winners"}) {
    auto n = repo_.CountUnsynced(ctx, table);
    if (!n) return fail(wrap(n.error(), "count unsynced {}", table));
    waiting += *n;
  }
  out["waiting"] = waiting;
  const auto offset = clockCorrection();
  out["clock_offset_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(offset).count();
  out["clock_warning"] = absolute(offset) > kClockWarning;
  if (cfg_.Periodic && cfg_.Interval.count() > 0) {
    const SysTime from = link_.lastFinished().value_or(started_);
    out["next_run_at"] =
        formatRFC3339(from + std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.Interval));
  } else {
    out["next_run_at"] = nullptr;
  }
  return out;
}

Result<std::vector<storage::Repo::ConflictRow>> SyncService::ConflictReport(
    const Context& ctx, std::optional<std::int64_t> eventId,
    std::optional<std::int64_t> carEventId) {
  return repo_.SyncConflictReport(ctx, eventId, carEventId, cfg_.InstanceID);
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
        std::int64_t rows = 0;
        for (const auto& [table, marked] : (*sent)->marks)
          rows += static_cast<std::int64_t>(marked.size());
        link_.sent(rows);
        link_.conflicts((*sent)->conflicts);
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

Status SyncService::Pull(const Context& ctx) { return pull(ctx, nullptr); }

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
  auto carEvents =
      rest ? repo_.UnsyncedCarEvents(ctx) : Result<std::vector<storage::CarEvent>>(std::in_place);
  if (!carEvents) return fail(carEvents.error());
  auto carQRs =
      rest ? repo_.UnsyncedCarQRs(ctx) : Result<std::vector<storage::CarQR>>(std::in_place);
  if (!carQRs) return fail(carQRs.error());
  auto carVotes =
      rest ? repo_.UnsyncedCarVotes(ctx) : Result<std::vector<storage::CarVote>>(std::in_place);
  if (!carVotes) return fail(carVotes.error());
  auto carWinners =
      rest ? repo_.UnsyncedCarWinners(ctx) : Result<std::vector<storage::CarWinner>>(std::in_place);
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
    link_.refused(name, fmt::format("control character in {}", field));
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
      {"events_participants", {}},          {"barcodes", {}},
      {"winners", sentRows(*winners)},      {"winners_excluded", sentRows(*excluded)},
      {"car_events", sentRows(*carEvents)}, {"car_qrs", sentRows(*carQRs)},
      {"car_votes", sentRows(*carVotes)},   {"car_winners", sentRows(*carWinners)},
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
        return repo_.EachUnsyncedParticipant(
            ctx, kPushPage, [&](const storage::Participant& p) -> Status {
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

Status SyncService::pull(const Context& ctx, const PushedRows* pushed) {
  auto since = repo_.GetPullCursor(ctx);
  if (!since) return fail(wrap(since.error(), "get pull cursor"));
  log::info(ctx, "sync pull start", {{"since", formatRFC3339(*since)}});
  PullRequest req{.InstanceID = cfg_.InstanceID, .Since = *since};
  auto body = postJSON(ctx, "/sync/pull", encode(req));
  if (!body) return fail(linkFault(wrap(body.error(), "pull request")));
  auto opened = openPullResponse(*body);
  if (!opened) return fail(linkFault(wrap(opened.error(), "pull request")));
  const PullResponse* answer = &opened->rest;
  SyncSkips skips(ctx);
  SyncMerge merge(ctx, repo_, "pull", "apply", skips);
  const StampLimit stamps;

  for (const auto& e : answer->Events) {
    if (auto st = repo_.UpsertEvent(ctx, e); !st) {
      return fail(wrap(st.error(), "apply event {}", e.ID));
    }
  }
  link_.received(static_cast<std::int64_t>(answer->Events.size()));
  // Registrations, tickets and votes are read from the answer and merged a part at a time.
  std::int64_t participants = 0, barcodes = 0;
  auto merged = storage::readChunks<storage::Participant>(
      opened->participants, kReadChunk, [&](std::vector<storage::Participant>& chunk) -> Status {
        participants += static_cast<std::int64_t>(chunk.size());
        link_.received(static_cast<std::int64_t>(chunk.size()));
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
        link_.received(static_cast<std::int64_t>(chunk.size()));
        for (auto& b : chunk) stamps.clamp(b);
        if (pushed) {
          std::erase_if(chunk, [&](const storage::Barcode& b) { return pushed->cameBack(b); });
        }
        auto result = repo_.UpsertBarcodes(ctx, chunk);
        if (!result) return fail(wrap(result.error(), "apply barcodes"));
        for (const auto& b : result->skipped) {
          skips.add(
              "skip barcode in pull: participant not found",
              fmt::format("code={} event_id={} email={}", b.Code, b.EventID, b.ParticipantEmail));
        }
        return merge.takenCodes(result->taken, "online");
      });
  if (!merged) return fail(merged.error());
  for (bool excluded : {false, true}) {
    auto won = merge.winners(excluded ? answer->WinnersExcluded : answer->Winners, excluded, {});
    if (!won) return fail(won.error());
  }
  PushAcceptedCounts cars;
  if (auto st = merge.carParents(answer->CarEvents, answer->CarQRs, cars); !st) return st;
  std::int64_t votes = 0;
  merged = storage::readChunks<CarVoteWire>(opened->carVotes, kReadChunk,
                                            [&](std::vector<CarVoteWire>& chunk) -> Status {
                                              votes += static_cast<std::int64_t>(chunk.size());
                                              return merge.carVotes(chunk, nullptr, cars);
                                            });
  if (!merged) return fail(merged.error());
  if (auto st = merge.carWinners(answer->CarWinners, cars); !st) return st;
  link_.received(static_cast<std::int64_t>(answer->Winners.size() + answer->WinnersExcluded.size() +
                                           answer->CarEvents.size() + answer->CarQRs.size() +
                                           answer->CarWinners.size()) +
                 votes);
  if (auto st = repo_.SetPullCursor(ctx, answer->ServerTime); !st) {
    return fail(wrap(st.error(), "set pull cursor"));
  }
  log::info(ctx, "sync pull done",
            {{"events", static_cast<std::int64_t>(answer->Events.size())},
             {"participants", participants},
             {"barcodes", barcodes},
             {"car_events", static_cast<std::int64_t>(answer->CarEvents.size())},
             {"car_qrs", static_cast<std::int64_t>(answer->CarQRs.size())},
             {"car_votes", votes},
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
  telemetry::Span span =
      telemetry::enabled()
          ? tracer.start(ctx, "POST " + std::string(path),
                         {{"http.method", "POST"}, {"url.path", path}}, telemetry::SpanKind::Client)
          : telemetry::Span(ctx);
  telemetry::injectHeaders(span.context(), [&req](std::string_view name, std::string_view value) {
    req.headers.emplace_back(std::string(name), std::string(value));
  });
  const auto sent = std::chrono::system_clock::now();
  auto reply = http::post(span.context(), req);
  if (reply) learnClock(ctx, *reply, sent, std::chrono::system_clock::now());
  if (reply) span.setAttribute("http.status_code", reply->status);
  if (!reply || reply->status >= 400)
    span.setErrorStatus(reply ? "status " + std::to_string(reply->status) : reply.error().text());
  if (!reply) return fail(wrap(reply.error(), "do request"));
  if (reply->status < 200 || reply->status > 299) {
    // The online server's own words for a refusal are what the organiser is shown.
    if (auto answer = json::decodeObject(reply->body)) {
      if (auto said = json::getString(*answer, "error"); said && !said->empty()) {
        link_.remoteError(*said);
      }
    }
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
    out.push_back(CarWinnerWire{w, event->ExternalID.value_or(""), qr->ExternalID.value_or("")});
  }
  return out;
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
  if (auto st = registerSender(ctx, body.rest.InstanceID); !st) return fail(st.error());
  // A page is stored whole or not at all: a failure on its last row leaves nothing of it,
  // and the venue sends it again.
  SyncSkips skips(ctx);
  PushResponse out;
  auto st = repo_.InTx(ctx, [&](storage::Repo& tx) -> Status {
    auto merged = mergePush(ctx, tx, body, skips);
    if (!merged) return fail(merged.error());
    out = std::move(*merged);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<PushResponse> SyncService::mergePush(const Context& ctx, storage::Repo& repo,
                                            const PushBody& body, SyncSkips& skips) {
  const PushRequest& req = body.rest;
  const StampLimit stamps;
  SyncMerge merge(ctx, repo, "push", "upsert", skips);
  PushResponse out;
  out.OK = true;
  auto& n = out.Accepted;
  KnownEvents events(repo);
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
      body.participants, kReadChunk,
      [&](std::vector<storage::Participant>& participants) -> Status {
        std::erase_if(participants, [&](const storage::Participant& p) {
          return unknownEvent(p.EventID, "participant");
        });
        for (auto& p : participants) stamps.clamp(p);
        if (!eventsRead) return fail(eventsRead.error());
        // Where visitors were let in, before the merge ORs the check-ins together.
        if (auto st = repo.RecordCheckins(ctx, req.InstanceID, cfg_.InstanceID, participants);
            !st) {
          return st;
        }
        if (auto st = repo.UpsertParticipants(ctx, participants); !st) {
          return fail(wrap(st.error(), "upsert participants"));
        }
        n.Participants += static_cast<std::int64_t>(participants.size());
        return {};
      });
  if (!merged) return fail(merged.error());
  merged = storage::readChunks<storage::Barcode>(
      body.barcodes, kReadChunk, [&](std::vector<storage::Barcode>& barcodes) -> Status {
        std::erase_if(barcodes, [&](const storage::Barcode& b) {
          return unknownEvent(b.EventID, "barcode");
        });
        for (auto& b : barcodes) stamps.clamp(b);
        if (!eventsRead) return fail(eventsRead.error());
        auto result = repo.UpsertBarcodes(ctx, barcodes);
        if (!result) return fail(wrap(result.error(), "upsert barcodes"));
        for (const auto& b : result->skipped) {
          skips.add(
              "skip barcode in push: participant not found",
              fmt::format("code={} event_id={} email={}", b.Code, b.EventID, b.ParticipantEmail));
        }
        if (auto st = merge.takenCodes(result->taken, req.InstanceID); !st) return st;
        out.Conflicts += static_cast<std::int64_t>(result->taken.size());
        n.Barcodes += static_cast<std::int64_t>(barcodes.size() - result->skipped.size() -
                                                result->taken.size());
        return {};
      });
  if (!merged) return fail(merged.error());
  for (bool excluded : {false, true}) {
    auto won = merge.winners(excluded ? req.WinnersExcluded : req.Winners, excluded, eventKnown);
    if (!won) return fail(won.error());
    (excluded ? n.WinnersExcluded : n.Winners) = *won;
  }
  if (auto st = merge.carParents(req.CarEvents, req.CarQRs, n); !st) return fail(st.error());
  merged = storage::readChunks<CarVoteWire>(
      body.carVotes, kReadChunk,
      [&](std::vector<CarVoteWire>& votes) { return merge.carVotes(votes, &req.InstanceID, n); });
  if (!merged) return fail(merged.error());
  if (auto st = merge.carWinners(req.CarWinners, n); !st) return fail(st.error());
  return out;
}

Result<std::string> SyncService::ServePull(const Context& ctx, const std::string& instanceId,
                                           SysTime since) {
  PullResponse out;
  // Before any read, on the database's clock: a row written meanwhile comes next time.
  auto serverTime = repo_.PullServerTime(ctx);
  if (!serverTime) return fail(serverTime.error());
  out.ServerTime = *serverTime;
  log::info(ctx, "sync pull serve", {{"instance_id", instanceId}, {"since", formatRFC3339(since)}});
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
        auto st =
            repo_.EachBarcodeModifiedSince(ctx, since, [&](const storage::Barcode& b) -> Status {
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
