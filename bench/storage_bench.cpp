// Storage micro benchmarks on both engines: the check-in path (ticket lookup, participant
// read, marking the visit), loading a draw's eligible visitors, and merging pulled
// participants.
//
// SQLite runs on a file in a temporary directory. PostgreSQL runs on a fresh database of
// the server named by EVENKO_TEST_PG_DSN (eval "$(scripts/pg-test-cluster)"), dropped
// at the end; without the variable only SQLite runs.
//
// Each engine's database holds one event with 10,000 checked-in visitors (EVENKO_BENCH_VISITORS
// sets another number), each with a ticket; 100 of them won and 100 were skipped, so 9,800
// are eligible. Draw measures one whole prize draw (pool, random pick, ticket lookup)
// without live screens.
//
// Setting up logs the migrations as they are applied; --benchmark_out=FILE keeps the
// table apart from them.

#include <benchmark/benchmark.h>

#include "core/search_text.hpp"
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "storage/db.hpp"
#include "storage/migrations.hpp"
#include "storage/pg_pool.hpp"
#include "storage/repo.hpp"
#include "service/draw_service.hpp"
#include "storage/sqlite_db.hpp"

namespace {

using namespace evenko;
using namespace evenko::storage;

int gVisitors = 10000;

[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "storage_bench: %s: %s\n", what.c_str(), e.text().c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what, r.error());
  return std::move(*r);
}

void must(Status st, const std::string& what) {
  if (!st) die(what, st.error());
}

// The connection text for another database on the server of `dsn` (key=value form).
std::string withDatabase(const std::string& dsn, const std::string& database) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) {
    PQfreemem(err);
    return dsn;
  }
  std::string out;
  for (auto* o = opts; o->keyword; ++o) {
    std::string key = o->keyword;
    if (key == "dbname" || !o->val) continue;
    std::string v = o->val, quoted = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\') quoted += '\\';
      quoted += c;
    }
    out += key + "=" + quoted + "' ";
  }
  PQconninfoFree(opts);
  return out + "dbname='" + database + "'";
}

// One engine's database, seeded, with a repository over it.
struct BenchDb {
  std::string name;
  std::unique_ptr<Db> db;
  std::unique_ptr<Repo> repo;
  std::int64_t eventId = 0;
  std::int64_t upsertEventId = 0;
  std::vector<std::int64_t> participantIds;
  std::function<void()> cleanup;
};

Context ctx() { return Context::background(); }

void seed(BenchDb& e) {
  Db& db = *e.db;
  e.eventId = must(db.insertId(ctx(), "INSERT INTO events (name, description, is_active) "
                                      "VALUES ('Fair', '', TRUE) RETURNING id"),
                   "insert event");
  e.upsertEventId = must(db.insertId(ctx(), "INSERT INTO events (name, description) "
                                            "VALUES ('Pulled', '') RETURNING id"),
                         "insert event");
  must(db.exec(ctx(),
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
               "INSERT INTO events_participants (event_id, event_visited, first_name, last_name, "
               "sur_name, email, phone, age, children_count, sex, created_at, updated_at, "
               "search_text) "
               "SELECT ?, TRUE, 'First', 'Last', 'Sur', 'p' || CAST(i AS TEXT) || '@example.org', "
               "'+10000000', 30, 1, 'f', ?, ?, 'first иванов' || CAST(i AS TEXT) || ' sur p' || "
               "CAST(i AS TEXT) || '@example.org 10000000' FROM n",
               {gVisitors, e.eventId, nowValue(), nowValue()}),
       "insert participants");
  must(db.exec(ctx(),
               "INSERT INTO barcodes (event_id, participant_id, participant_email, code, "
               "email_status, created_at, updated_at) "
               "SELECT event_id, id, email, 'CODE-' || CAST(id AS TEXT), 'sent', created_at, "
               "updated_at FROM events_participants",
               {}),
       "insert tickets");
  must(db.query(ctx(), "SELECT id FROM events_participants ORDER BY id", {},
                [&](const Row& r) -> Status {
                  e.participantIds.push_back(r.i64(0));
                  return {};
                }),
       "read participant ids");
  for (int i = 0; i < 100; ++i) {
    Winner w;
    w.EventID = e.eventId;
    w.ParticipantID = e.participantIds[i * 2];
    must(e.repo->SaveWinner(ctx(), w), "save winner");
    WinnerExcluded x;
    x.EventID = e.eventId;
    x.ParticipantID = e.participantIds[i * 2 + 1];
    must(e.repo->SaveWinnerExcluded(ctx(), x), "save excluded");
  }
}

// `options` are DSN options after the file name ("" for none).
std::unique_ptr<BenchDb> openSqlite(const std::string& name, const std::string& options) {
  auto e = std::make_unique<BenchDb>();
  e->name = name;
  auto dir = std::filesystem::temp_directory_path() /
             ("evenko-storage-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  e->db = must(SQLiteConnect(ctx(), (dir / "bench.db").string() + options), "open sqlite");
  must(UpSqliteMigrations(ctx(), *e->db), "migrate sqlite");
  e->repo = std::make_unique<Repository>(*e->db);
  e->cleanup = [dir] { std::filesystem::remove_all(dir); };
  seed(*e);
  return e;
}

std::unique_ptr<BenchDb> openPostgres(const std::string& base) {
  auto e = std::make_unique<BenchDb>();
  e->name = "Postgres";
  std::string database = "evenko_bench_" + std::to_string(::getpid());
  {
    auto admin = must(PostgresConnect(ctx(), base, 1), "connect postgres");
    must(admin->execScript(ctx(), "CREATE DATABASE " + database), "create database");
  }
  std::string dsn = withDatabase(base, database);
  must(UpPostgresMigrations(ctx(), dsn), "migrate postgres");
  e->db = must(PostgresConnect(ctx(), dsn, 4), "connect postgres");
  e->repo = std::make_unique<PgRepository>(*e->db);
  e->cleanup = [base, database] {
    auto admin = PostgresConnect(ctx(), base, 1);
    if (admin) (void)(*admin)->execScript(ctx(), "DROP DATABASE " + database + " WITH (FORCE)");
  };
  seed(*e);
  return e;
}

// ---- the benchmarks ----

void BarcodeByEventAndCode(benchmark::State& state, BenchDb* e) {
  std::size_t i = 0;
  for (auto _ : state) {
    std::int64_t id = e->participantIds[i++ % e->participantIds.size()];
    auto b = e->repo->BarcodeByEventAndCode(ctx(), e->eventId, "CODE-" + std::to_string(id));
    if (!b) die("barcode", b.error());
    benchmark::DoNotOptimize(b);
  }
}

void GetParticipant(benchmark::State& state, BenchDb* e) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto p = e->repo->GetParticipant(ctx(), e->participantIds[i++ % e->participantIds.size()]);
    if (!p) die("participant", p.error());
    benchmark::DoNotOptimize(p);
  }
}

void UpdateParticipantVisited(benchmark::State& state, BenchDb* e) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto st = e->repo->UpdateParticipantVisited(
        ctx(), e->participantIds[i++ % e->participantIds.size()], e->eventId);
    if (!st) die("visited", st.error());
  }
}

void GetEligibleParticipants(benchmark::State& state, BenchDb* e) {
  std::size_t rows = 0;
  for (auto _ : state) {
    auto list = e->repo->GetEligibleParticipants(ctx(), e->eventId);
    if (!list) die("eligible", list.error());
    rows = list->size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}

void Draw(benchmark::State& state, BenchDb* e) {
  service::DrawService draw(*e->repo, nullptr, "bench");
  for (auto _ : state) {
    auto p = draw.DrawRandomParticipant(ctx(), e->eventId);
    if (!p) die("draw", p.error());
    benchmark::DoNotOptimize(p);
  }
}

// The search of the gate and the participant list: a part of a surname in another case,
// the page of matches and their count, as the list route asks.
void SearchParticipants(benchmark::State& state, BenchDb* e) {
  std::size_t i = 0;
  for (auto _ : state) {
    ParticipantFilters f;
    f.EventID = e->eventId;
    f.Search = searchWords(fmt::format("ИВАНОВ{}", 1 + (i++ * 7919) % gVisitors));
    f.Limit = 50;
    f.Page = 1;
    auto rows = e->repo->GetParticipants(ctx(), &f);
    if (!rows) die("search", rows.error());
    auto n = e->repo->CountParticipants(ctx(), &f);
    if (!n) die("search count", n.error());
    benchmark::DoNotOptimize(rows);
  }
}

// Visitor i as the online server sends it in the given pass (each pass newer).
Participant pulled(const BenchDb* e, const std::string& prefix, int i, int pass, SysTime base) {
  Participant p;
  p.EventID = e->upsertEventId;
  p.Email = prefix + std::to_string(i) + "@example.org";
  p.FirstName = "Pass" + std::to_string(pass);
  p.LastName = "Last";
  p.SurName = "Sur";
  p.Phone = "+10000000";
  p.Age = 30;
  p.EventVisited = (i % 2) == 0;
  p.SourceInstance = "online";
  p.CreatedAt = base;
  p.UpdatedAt = base + std::chrono::seconds(pass);
  return p;
}

// 10,000 pulled participants merged one call each, as a pull does: the first pass
// inserts them, later passes update them (each pass is newer than the last).
void UpsertParticipant10k(benchmark::State& state, BenchDb* e) {
  SysTime base = nowUtc();
  int pass = 0;
  for (auto _ : state) {
    ++pass;
    for (int i = 0; i < gVisitors; ++i) {
      auto st = e->repo->UpsertParticipant(ctx(), pulled(e, "pulled", i, pass, base));
      if (!st) die("upsert participant", st.error());
    }
  }
  state.SetItemsProcessed(state.iterations() * gVisitors);
}

// The same rows merged as one list, as the venue merges a pull (in transactions of a
// bounded number of rows on SQLite, each holding the one writer).
void UpsertParticipantsBulk10k(benchmark::State& state, BenchDb* e) {
  SysTime base = nowUtc();
  int pass = 0;
  std::vector<Participant> list(static_cast<std::size_t>(gVisitors));
  for (auto _ : state) {
    ++pass;
    for (int i = 0; i < gVisitors; ++i) {
      list[static_cast<std::size_t>(i)] = pulled(e, "bulk", i, pass, base);
    }
    auto st = e->repo->UpsertParticipants(ctx(), list);
    if (!st) die("upsert participants", st.error());
  }
  state.SetItemsProcessed(state.iterations() * gVisitors);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  if (const char* n = std::getenv("EVENKO_BENCH_VISITORS"); n && std::atoi(n) > 200) {
    gVisitors = std::atoi(n);
  }
  std::vector<std::unique_ptr<BenchDb>> engines;
  // The plain file as the server opens it by default, and the same with a write-ahead
  // log and normal syncing (DSN options), which is what most writes are sensitive to.
  engines.push_back(openSqlite("Sqlite", ""));
  engines.push_back(openSqlite("SqliteWal", "?_journal_mode=WAL&_synchronous=NORMAL"));
  if (const char* pg = std::getenv("EVENKO_TEST_PG_DSN"); pg && *pg) {
    engines.push_back(openPostgres(pg));
  } else {
    std::fprintf(stderr, "storage_bench: EVENKO_TEST_PG_DSN is not set; PostgreSQL skipped\n");
  }

  for (auto& e : engines) {
    BenchDb* p = e.get();
    benchmark::RegisterBenchmark((e->name + "/BarcodeByEventAndCode").c_str(),
                                 BarcodeByEventAndCode, p);
    benchmark::RegisterBenchmark((e->name + "/GetParticipant").c_str(), GetParticipant, p);
    benchmark::RegisterBenchmark((e->name + "/UpdateParticipantVisited").c_str(),
                                 UpdateParticipantVisited, p);
    benchmark::RegisterBenchmark((e->name + "/GetEligibleParticipants").c_str(),
                                 GetEligibleParticipants, p)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((e->name + "/SearchParticipants").c_str(), SearchParticipants, p)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((e->name + "/Draw").c_str(), Draw, p)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((e->name + "/UpsertParticipantsBulk10k").c_str(),
                                 UpsertParticipantsBulk10k, p);
    benchmark::RegisterBenchmark((e->name + "/UpsertParticipant10k").c_str(),
                                 UpsertParticipant10k, p)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (auto& e : engines) {
    e->repo.reset();
    e->db->close();
    e->db.reset();
    if (e->cleanup) e->cleanup();
  }
  return 0;
}
