#pragma once
// Synchronisation between a venue's offline instance and the online instance.
//
// On an offline instance, Run pushes every row recorded or changed here since it was
// last sent, then pulls every row the online instance changed since the last pull (the
// pull cursor is the online clock, never ours). A pushed row is marked as sent with the
// change count that was sent, so a change made while the push is on the line stays
// unsent and goes with the next run, and no clock decides what is unsent. Runs go on a
// thread of the service's own and never overlap: whoever asks for a run while one goes on
// (the periodic job, an organiser's trigger) gets that run's outcome, and a run nobody
// waits for any more is cancelled.
//
// On the online instance, AcceptPush merges what a venue sends and ServePull answers
// what changed. Merges are idempotent and guarded by updated_at (a newer stored row is
// kept), except that a check-in always sticks. Rows whose event or participant is
// unknown here are skipped with a warning and left out of the counts.
//
// Thread-safe; the repository must outlive the service.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/shared_run.hpp"
#include "service/sync_echo.hpp"
#include "service/sync_merge.hpp"
#include "service/sync_status.hpp"
#include "service/sync_wire.hpp"
#include "storage/repo.hpp"

namespace evenko::service {

struct SyncConfig {
  std::string InstanceID;
  std::string InstanceType;  // "online" or "offline"
  std::string RemoteURL;     // the online instance's API base, e.g. https://host/api
  std::string SyncToken;
  std::chrono::nanoseconds HTTPTimeout{0};  // 60 s when zero
  // The periodic run, as the status tells it: whether it is on and how often it runs.
  bool Periodic = false;
  std::chrono::nanoseconds Interval{0};
};

class SyncService {
 public:
  SyncService(storage::Repo& repo, SyncConfig cfg);
  ~SyncService();

  // One run: push, then pull, on the service's run thread; blocks until its outcome or
  // until ctx ends. A failed push is logged ("sync push failed") and the pull still runs.
  // Errors: "sync pull: ...", else "sync push: ...".
  Status Run(const Context& ctx);
  // The same without blocking: done gets the outcome on the run thread. Withdraw the
  // ticket when the outcome is not wanted any more.
  SharedRun::Ticket Trigger(std::optional<Clock::time_point> deadline, SharedRun::Done done);
  void Withdraw(SharedRun::Ticket ticket);
  // Puts back what the last process knew of the link (the last runs, refused rows, the
  // clock correction); a venue calls it once at start.
  Status Restore(const Context& ctx);
  // The venue's link status as the API shows it: the run going on, the last one, the rows
  // waiting and refused, the clock's offset, the next periodic run.
  Result<boost::json::object> LinkStatus(const Context& ctx);
  // The online side's conflict report of an event or a car show.
  Result<std::vector<storage::Repo::ConflictRow>> ConflictReport(
      const Context& ctx, std::optional<std::int64_t> eventId,
      std::optional<std::int64_t> carEventId);
  Status Push(const Context& ctx);
  Status Pull(const Context& ctx);

  // The online side of the two endpoints. ServePull answers with the pull body as JSON
  // text: its registrations and tickets are written as they are read, never all held.
  // AcceptPush reads the body's registrations and tickets a part at a time.
  Result<PushResponse> AcceptPush(const Context& ctx, const PushBody& body);
  Result<std::string> ServePull(const Context& ctx, const std::string& instanceId, SysTime since);

  // Wire conversions, shared by the push and the pull serving.
  Result<std::vector<WinnerPushItem>> toWinnerPushItems(
      const Context& ctx, const std::vector<storage::Winner>& winners,
      const std::vector<storage::WinnerExcluded>& excluded);
  Result<std::vector<CarQRWire>> wrapCarQRs(const Context& ctx,
                                            const std::vector<storage::CarQR>& list);
  Result<std::vector<CarVoteWire>> wrapCarVotes(const Context& ctx,
                                                const std::vector<storage::CarVote>& list);
  Result<std::vector<CarWinnerWire>> wrapCarWinners(const Context& ctx,
                                                    const std::vector<storage::CarWinner>& list);

 private:
  // A push the online instance stored: the rows to mark synced and its counts.
  struct PushSent {
    std::vector<std::pair<const char*, std::vector<std::pair<std::int64_t, std::int64_t>>>> marks;
    PushAcceptedCounts accepted;
    std::int64_t conflicts = 0;  // tickets refused online: their code belongs to another
    PushedRows rows;             // registrations and tickets as sent
  };
  // The parts of a push, in the order they go: registrations, then tickets (a page of
  // either at a time), then winners and car rows (the rows they name are there by then).
  enum class PushPart { Registrations, Tickets, Rest };
  // Sends every unsynced row, page by page, each page answered and marked before the next;
  // logs the push as done. Nothing when there was nothing to send.
  Result<std::optional<PushSent>> pushPages(const Context& ctx);
  // Sends one page of a part; nothing when there was nothing to send in it. `read` counts
  // the rows it read (sent or refused), `pushed` collects them for the pull that follows.
  Result<std::optional<PushSent>> sendPush(const Context& ctx, PushPart part, PushedRows& pushed,
                                           std::size_t& read);
  // Marks what a page sent.
  Status markPushed(const Context& ctx, const PushSent& sent);
  Status runOnce(const Context& ctx);
  // Pulls and merges. Rows that came back exactly as pushed (when pushed is given) are not
  // merged again.
  Status pull(const Context& ctx, const PushedRows* pushed);
  // A push merged into repo (the online server's, within the page's transaction).
  Result<PushResponse> mergePush(const Context& ctx, storage::Repo& repo, const PushBody& body,
                                 SyncSkips& skips);

  // One exchange with the online instance: the answer body of a 2xx status, else
  // "status %d: %s" with the whole body.
  Result<std::string> postJSON(const Context& ctx, std::string_view path, std::string request);
  Status registerSender(const Context& ctx, const std::string& instanceId);
  // Sets this process's clock correction from the online server's Date header when the
  // two clocks are apart (see nowUtc).
  void learnClock(const Context& ctx, const http::ClientReply& reply,
                  std::chrono::system_clock::time_point sent,
                  std::chrono::system_clock::time_point received);

  storage::Repo& repo_;
  const SyncConfig cfg_;
  SyncLinkState link_;
  const SysTime started_ = nowUtc();
  // Last: its thread stops before the members it uses go.
  SharedRun runs_;
};

}  // namespace evenko::service
