/*
 * Keeps one PostgreSQL connection in LISTEN on a channel and passes each notification's payload to
 * a hook from a background thread. Start makes the first connection attempt on the caller's
 * thread, then launches run, which waits on the socket, delivers, and reconnects with growing
 * pauses after a loss. Every wait goes through waitFor, which also polls an eventfd, so stop can
 * interrupt connecting, listening, pausing or idling alike. The connection belongs to Start until
 * the thread exists, then to the thread, and to stop once the thread is joined; this order
 * replaces a lock around it.
 */
#include "storage/pg_listener.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/strings.hpp"
#include "log/log.hpp"
#include "storage/pg_pool.hpp"

namespace evenko::storage {
// Named rather than anonymous: the listener's members use these types.
namespace pg_listen {

using ListenClock = std::chrono::steady_clock;

struct ListenConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ListenConn = std::unique_ptr<PGconn, ListenConnCloser>;

// A null connection is what libpq returns when it cannot allocate one, so there is no message to
// ask for.
std::string listenConnError(PGconn* c) {
  return std::string(str::trimSpace(c ? PQerrorMessage(c) : "out of memory"));
}

// Outcome of one wait. After Failed the callers read errno, so nothing that may change it should
// come between.
enum class Woke { Ready, Stopped, TimedOut, Failed };

}  // namespace pg_listen

using namespace pg_listen;

class PgListener::Impl {
 public:
  Impl(PgConnParams params, std::string channel, PgListenerHooks hooks, PgListenerOptions opts,
       int wake)
      : params_(std::move(params)),
        channel_(std::move(channel)),
        hooks_(std::move(hooks)),
        opts_(opts),
        wake_(wake) {}
  ~Impl() {
    // The thread polls wake_, so it must be joined before the descriptor is closed and its number
    // can be reused.
    stop();
    ::close(wake_);
  }

  // A new connection with LISTEN done, within connectLimit; fails with "stopped" when
  // Stop came meanwhile.
  Result<ListenConn> connect();
  void run();
  void stop();

  ListenConn conn;  // the thread's alone once it runs
  std::thread thread;

 private:
  // Waits until fd (ignored when negative) is ready for `events`, Stop is called, or the
  // deadline passes.
  Woke waitFor(int fd, short events, std::optional<ListenClock::time_point> deadline);
  Status listen(PGconn* c, ListenClock::time_point deadline);
  void deliver();

  const PgConnParams params_;
  const std::string channel_;
  const PgListenerHooks hooks_;
  const PgListenerOptions opts_;
  const int wake_;
  std::atomic<bool> stopping_{false};
  std::mutex stopMu_;
};

Woke PgListener::Impl::waitFor(int fd, short events,
                               std::optional<ListenClock::time_point> deadline) {
  for (;;) {
    if (stopping_.load()) return Woke::Stopped;
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left becomes a 1 ms wait instead of a timeout ahead of the deadline.
      // The cap of 60 s keeps the value within an int; a longer wait just goes round the loop
      // again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ListenClock::now());
      if (left.count() <= 0) return Woke::TimedOut;
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    // poll skips a negative fd and leaves its revents at 0, which makes a plain interruptible
    // pause possible. The eventfd is never read, so after one write it stays readable and every
    // later wait ends at once.
    pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Woke::Failed;
    }
    // Checked before the socket, so a stop wins even when data keeps arriving.
    if (fds[1].revents != 0) return Woke::Stopped;
    // Errors and hang-ups count as ready too; the libpq call that follows reports them.
    if (fd >= 0 && fds[0].revents != 0) return Woke::Ready;
  }
}

Result<ListenConn> PgListener::Impl::connect() {
  // One deadline covers both the connection and the LISTEN after it.
  const auto deadline = ListenClock::now() + opts_.connectLimit;
  std::vector<const char*> keys, values;
  for (std::size_t i = 0; i < params_.keys.size(); ++i) {
    keys.push_back(params_.keys[i].c_str());
    values.push_back(params_.values[i].c_str());
  }
  // libpq takes two parallel arrays ended by null. The pointers refer to strings in params_, which
  // does not change.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  ListenConn c(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!c || PQstatus(c.get()) == CONNECTION_BAD) return failMsg(listenConnError(c.get()));
  // As libpq asks: start as if PQconnectPoll had answered "writing".
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (polled != PGRES_POLLING_OK) {
    if (polled == PGRES_POLLING_FAILED) return failMsg(listenConnError(c.get()));
    const short events = polled == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    // The socket is asked for anew each round, since libpq may change it while connecting, for
    // instance when it tries another address.
    switch (waitFor(PQsocket(c.get()), events, deadline)) {
      case Woke::Stopped:
        return failMsg("stopped");
      case Woke::TimedOut:
        return failMsg("connection attempt timed out");
      case Woke::Failed:
        return failMsg(std::strerror(errno));
      case Woke::Ready:
        break;
    }
    polled = PQconnectPoll(c.get());
  }
  // Replaces libpq's default processor, which prints server notices to stderr.
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  if (auto st = listen(c.get(), deadline); !st) return fail(st.error());
  return c;
}

// LISTEN "<channel>", its answer awaited on the socket like everything else.
Status PgListener::Impl::listen(PGconn* c, ListenClock::time_point deadline) {
  // Quoting keeps the channel's upper and lower case and any special characters; the returned
  // string is libpq's to free.
  char* id = PQescapeIdentifier(c, channel_.data(), channel_.size());
  if (!id) return failMsg(listenConnError(c));
  const std::string sql = std::string("LISTEN ") + id;
  PQfreemem(id);
  if (!PQsendQuery(c, sql.c_str())) return failMsg(listenConnError(c));
  std::optional<Error> err;
  for (;;) {
    // Readable bytes may hold only part of the answer, so input is consumed until PQgetResult can
    // return without blocking.
    while (PQisBusy(c)) {
      switch (waitFor(PQsocket(c), POLLIN, deadline)) {
        case Woke::Stopped:
          return failMsg("stopped");
        case Woke::TimedOut:
          return failMsg("listen timed out");
        case Woke::Failed:
          return failMsg(std::strerror(errno));
        case Woke::Ready:
          break;
      }
      if (!PQconsumeInput(c)) return failMsg(listenConnError(c));
    }
    PGresult* r = PQgetResult(c);
    // Results are read until null even after an error, because libpq counts the command as
    // finished only then. The first error is kept.
    if (!r) break;
    if (PQresultStatus(r) != PGRES_COMMAND_OK && !err) {
      err = Error::msg(std::string(str::trimSpace(PQresultErrorMessage(r))));
    }
    PQclear(r);
  }
  if (err) return fail(wrap(*err, "listen"));
  return {};
}

// Empties libpq's queue of notifications on the listener's thread, so a slow hook holds up the
// ones behind it. The payload is copied before its notification is freed.
void PgListener::Impl::deliver() {
  while (PGnotify* n = PQnotifies(conn.get())) {
    std::string payload = n->extra ? n->extra : "";
    PQfreemem(n);
    if (hooks_.onMessage) hooks_.onMessage(std::move(payload));
  }
}

void PgListener::Impl::run() {
  const Context ctx = Context::background();
  bool missed = !conn;  // nothing was listening since Start
  auto pause = opts_.firstPause;
  while (!stopping_.load()) {
    if (!conn) {
      auto c = connect();
      // Tested before the result, so a stop is not logged as a failed connection; a connection
      // just made is closed as c goes out of scope.
      if (stopping_.load()) return;
      if (!c) {
        log::warn(ctx, "live listener cannot connect",
                  {{"error", log::errValue(c.error())}, {"retry_in_ms", pause.count()}});
        if (waitFor(-1, 0, ListenClock::now() + pause) == Woke::Stopped) return;
        // Doubles up to the limit: with a first pause of 1 s and a longest of 10 s the waits are
        // 1, 2, 4, 8, 10, 10 s. A successful connection starts the series over.
        pause = std::min(pause * 2, opts_.longestPause);
        continue;
      }
      conn = std::move(*c);
      pause = opts_.firstPause;
      if (missed) {
        log::info(ctx, "live listener listening again", {{"channel", channel_}});
        // LISTEN is already in force here, so notifications sent while this hook runs are queued
        // and delivered right after it, leaving no gap between catching up and listening.
        if (hooks_.onResumed) hooks_.onResumed();
        missed = false;
      }
    }
    deliver();  // what came with the last answer
    const Woke woke = waitFor(PQsocket(conn.get()), POLLIN, std::nullopt);
    if (woke == Woke::Stopped) return;
    if (woke == Woke::Ready && PQconsumeInput(conn.get()) &&
        PQstatus(conn.get()) == CONNECTION_OK) {
      deliver();
      continue;
    }
    log::warn(ctx, "live listener connection lost",
              {{"error", woke == Woke::Failed ? std::string(std::strerror(errno))
                                              : listenConnError(conn.get())}});
    // Queued notifications are freed with the connection, so they must go out before the reset.
    deliver();  // whatever was read before the end
    conn.reset();
    // PostgreSQL does not keep notifications for absent listeners, so the next connection has to
    // call onResumed.
    missed = true;
  }
}

// May be called repeatedly: the mutex makes a second caller wait for the join, after which the
// thread is no longer joinable. A hook must not call it, as the thread would be joining itself.
void PgListener::Impl::stop() {
  std::lock_guard lock(stopMu_);
  if (!stopping_.exchange(true)) {
    // The flag is set before this write, so a wait about to begin sees one or the other.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  if (thread.joinable()) thread.join();
  conn.reset();
}

PgListener::PgListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PgListener::~PgListener() { Stop(); }

void PgListener::Stop() {
  if (impl_) impl_->stop();
}

Result<std::unique_ptr<PgListener>> PgListener::Start(const Context& ctx, std::string_view dsn,
                                                      std::string channel, PgListenerHooks hooks,
                                                      PgListenerOptions opts) {
  auto params = ParsePgDsn(dsn);
  if (!params) return fail(wrap(params.error(), "parse postgres dsn"));
  // Named in pg_stat_activity unless the DSN names its connections itself.
  params->keys.emplace_back("fallback_application_name");
  params->values.emplace_back("evenko live listener");
  // The connection only waits: without TCP keepalives a peer gone without a word (a
  // network cut) would leave it waiting for good. Probes after 30 s idle, every 10 s,
  // given up after 3 unanswered, unless the DSN says otherwise.
  for (const auto& [key, value] : {std::pair{"keepalives_idle", "30"},
                                   std::pair{"keepalives_interval", "10"},
                                   std::pair{"keepalives_count", "3"}}) {
    if (std::find(params->keys.begin(), params->keys.end(), key) != params->keys.end()) continue;
    params->keys.emplace_back(key);
    params->values.emplace_back(value);
  }
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return failMsg(std::string("live listener: eventfd: ") + std::strerror(errno));
  // From here on Impl owns the eventfd and closes it on every path.
  auto impl = std::make_unique<Impl>(std::move(*params), channel, std::move(hooks), opts, wake);
  // A failed first attempt is not an error of Start: the thread begins without a connection, keeps
  // trying, and calls onResumed once it succeeds.
  if (auto c = impl->connect()) {
    impl->conn = std::move(*c);
    log::info(ctx, "live listener listening", {{"channel", channel}});
  } else {
    log::warn(ctx, "live listener cannot connect",
              {{"error", log::errValue(c.error())}, {"retry_in_ms", opts.firstPause.count()}});
  }
  try {
    // The raw pointer stays valid when impl is moved below, since only the unique_ptr moves, and
    // Impl's destructor joins the thread first.
    impl->thread = std::thread([p = impl.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return failMsg(std::string("live listener: ") + e.what());
  }
  return std::unique_ptr<PgListener>(new PgListener(std::move(impl)));
}

}  // namespace evenko::storage
