// One whole sync run between a venue and the online server, over real HTTP: the venue
// (offline, SQLite file) holds 100,000 unsent registrations with their tickets
// (EVENKO_BENCH_ROWS sets another number; their e-mail addresses come in no particular
// order, as visitors' do); the run pushes them to the online instance
// (PostgreSQL from EVENKO_TEST_PG_DSN) and then pulls what changed there, which brings
// the same rows back. Prints the rows, the seconds of the run and the process's peak
// memory. Both instances are built by NewApp in this process.
//
//   eval "$(scripts/pg-test-cluster)"; build/bench/sync_bench

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/config.hpp"
#include "core/http_client.hpp"
#include "log/log.hpp"
#include "storage/pg_pool.hpp"
#include "storage/repo.hpp"
#include "storage/sqlite_db.hpp"

namespace {

using namespace evenko;

// std::exit does not unwind main, so the temporary directory and the database made so far stay
// behind when a step fails.
[[noreturn]] void die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "sync_bench: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

void must(const Status& st, const std::string& what) {
  if (!st) die(what, st.error().text());
}

// An application served on its own thread until stopped.
class Instance {
 public:
  // Returns only once the application is serving, so a caller may use port() and send requests
  // straight away.
  explicit Instance(const std::string& yaml) {
    auto cfg = app::ConfigFromYaml(yaml);
    if (!cfg) die("config", cfg.error().text());
    // One cancellable context goes to both NewApp and Run, and cancelling it is how the destructor
    // ends the run.
    auto [run, cancel] = Context::background().with_cancel();
    auto [built, st] = app::NewApp(run, std::move(*cfg));
    app_ = std::move(built);
    must(st, "build instance");
    cancel_ = std::move(cancel);
    // A promise cannot be copied, so the callback shares ownership of it; it also outlives this
    // constructor that way. set_value throws on a second call, so the callback may fire only once.
    auto serving = std::make_shared<std::promise<int>>();
    auto port = serving->get_future();
    app_->onServing([serving](int p) { serving->set_value(p); });
    runner_ = std::thread([this, run = run] { (void)app_->Run(run); });
    // Blocks until the serving thread reports its port. The configurations below ask for http_port
    // 0, so the number is known only now.
    port_ = port.get();
  }
  // The order matters: cancelling lets Run return, the join waits for that, and only then is the
  // application closed, when the thread no longer uses it.
  ~Instance() {
    cancel_();
    runner_.join();
    app_->Close();
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<app::App> app_;
  CancelFn cancel_;
  std::thread runner_;
  int port_ = 0;
};

// A transport failure ends the program; any HTTP status comes back to the caller, which has to
// check it.
http::ClientReply post(int port, const std::string& path, const std::string& body,
                       const std::string& cookie = {}) {
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.headers = {{"Content-Type", "application/json"}};
  if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
  req.body = body;
  auto r = http::post(Context::background(), req);
  if (!r) die(path, r.error().text());
  return *r;
}

// The session cookie of a fresh sign-in as the administrator.
std::string sessionOf(int port) {
  auto r = post(port, "/api/login", R"({"login":"admin","password":"bench-secret"})");
  if (r.status != 200) die("login", r.body);
  std::string cookie = r.header("Set-Cookie");
  // Keeps the name=value pair and drops the attributes: "session_id=abc; Path=/" gives
  // "session_id=abc". With no semicolon the whole text is kept.
  return cookie.substr(0, cookie.find(';'));
}

}  // namespace

int main() {
  const char* base = std::getenv("EVENKO_TEST_PG_DSN");
  if (!base || !*base) die("setup", "EVENKO_TEST_PG_DSN is not set (scripts/pg-test-cluster)");
  const int rows = std::getenv("EVENKO_BENCH_ROWS") ? std::atoi(std::getenv("EVENKO_BENCH_ROWS"))
                                                    : 100000;
  const Context ctx = Context::background();
  // The process id keeps runs going on at the same time on one server apart.
  const std::string dbName = "evenko_syncbench_" + std::to_string(::getpid());
  {
    auto admin = storage::PostgresConnect(ctx, base, 1);
    if (!admin) die("connect", admin.error().text());
    must((*admin)->execScript(ctx, "CREATE DATABASE " + dbName), "create database");
  }
  std::string dsn = base;
  const std::size_t hostStart = dsn.find("://") + 3;
  const std::size_t path = dsn.find('/', hostStart), query = dsn.find('?', hostStart);
  dsn = dsn.substr(0, std::min(path, query)) + "/" + dbName +
        (query == std::string::npos ? "" : dsn.substr(query));
  const auto dir = std::filesystem::temp_directory_path() / ("evenko-syncbench-" + dbName);
  std::filesystem::create_directories(dir);
  // This holds for the whole process: relative paths used from here on resolve inside the
  // temporary directory.
  std::filesystem::current_path(dir);
  const std::string admin = "admin: {login: admin, password: \"bench-secret\", bcrypt_cost: 4}\n";
  {
    // Built before the venue, whose remote_url needs this port, and so destroyed after it. Both
    // must carry the same sync_token.
    Instance online("instance_id: W\ninstance_type: online\nlog_level: warn\nhttp_port: 0\n"
                    "dsn: \"" + dsn + "\"\nsync: {sync_token: bench}\n" + admin);
    const std::string venueDsn = (dir / "venue.db").string() + "?_journal_mode=WAL&_synchronous=NORMAL";
    Instance venue("instance_id: V\ninstance_type: offline\nlog_level: warn\nhttp_port: 0\n"
                   "dsn: \"" + venueDsn + "\"\nsync: {enabled: true, sync_token: bench, "
                   "remote_url: \"http://127.0.0.1:" + std::to_string(online.port()) + "/api\", "
                   "http_timeout: 5m}\n" + admin);

    // One event on both sides, and the venue's unsent registrations with their tickets.
    storage::Event event;
    // The ID is fixed because the INSERT statements below name event 1 literally, and both sides
    // must know it.
    event.ID = 1;
    event.Name = "Stadium";
    event.RegistrationEnabled = true;
    auto pg = storage::PostgresConnect(ctx, dsn, 1);
    if (!pg) die("connect online", pg.error().text());
    must(storage::Repo(**pg).UpsertEvent(ctx, event), "online event");
    auto lite = storage::SQLiteConnect(ctx, venueDsn);
    if (!lite) die("connect venue", lite.error().text());
    storage::Repo venueRepo(**lite);
    must(venueRepo.UpsertEvent(ctx, event), "venue event");
    must(storage::inTx(ctx, **lite, [&](storage::Tx& tx) -> Status {
           // Yields 1 to rows, one number per visitor. The recursion starts from 1
           // unconditionally, so a count of zero still gives one row.
           const std::string seq = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                   "FROM n WHERE i < " + std::to_string(rows) + ") ";
           auto p = tx.exec(ctx, seq +
               "INSERT INTO events_participants (event_id, first_name, last_name, sur_name, "
               "email, phone, age, children_count, sex, event_visited, source_instance, "
               "created_at, updated_at) SELECT 1, 'Visitor', 'Number ' || i, '', "
               "printf('%08x.%d', (i * 2654435761) % 4294967296, i) || '@example.org', '+7 900 ' || i, 30, 1, 'female', i % 2, 'V', "
               "'2026-12-15 10:00:00+00:00', '2026-12-15 10:00:00+00:00' FROM n");
           if (!p) return fail(p.error());
           // One ticket per participant in the table; id 42 gets the code V0010000000042.
           auto b = tx.exec(ctx,
               "INSERT INTO barcodes (event_id, participant_id, participant_email, code, "
               "email_status, created_at, updated_at) SELECT 1, id, email, 'V001' || "
               "printf('%010d', id), 'sent', created_at, updated_at FROM events_participants");
           if (!b) return fail(b.error());
           return {};
         }),
         "seed venue");

    // Signing in comes before the clock starts, so password hashing is not timed.
    const std::string cookie = sessionOf(venue.port());
    auto started = std::chrono::steady_clock::now();
    auto reply = post(venue.port(), "/api/sync/trigger", "", cookie);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (reply.status != 200) die("sync run", std::to_string(reply.status) + " " + reply.body);
    rusage ru{};
    // The peak covers the process's whole life, seeding included. Linux gives ru_maxrss in KiB,
    // hence the division by 1024.
    getrusage(RUSAGE_SELF, &ru);
    std::printf("sync run: %d participants and %d tickets pushed and pulled back in %.2f s; "
                "peak memory of both instances %.0f MiB\n",
                rows, rows, seconds, ru.ru_maxrss / 1024.0);
  }
  // Steps out of the directory before it is deleted. Both instances have already stopped at the
  // end of the block above.
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  // Connects through the base DSN, since PostgreSQL refuses to drop the database a session is
  // connected to. FORCE ends sessions still open on it. A failure here is ignored, as the result
  // is already printed.
  auto adminDb = storage::PostgresConnect(ctx, base, 1);
  if (adminDb) (void)(*adminDb)->execScript(ctx, "DROP DATABASE " + dbName + " WITH (FORCE)");
  return 0;
}
