// The check-in as the database alone sees it: the statements the server runs for one
// POST /api/scan-barcode (the session lookup, then the ticket's check-in), in-process,
// through the same storage code, connection settings and transaction boundaries, without
// HTTP. bench/load/checkin_ratio.sh runs it beside the server under wrk.
//
//   checkin_engine_bench DSN SESSION_ID EVENT_ID CODES_FILE [THREADS] [SECONDS]
//
// DSN is a SQLite file (the offline instance's database) or a postgres:// DSN (the online
// one's). Prints one line: "bare: <rate> check-ins/s, p50 <ms> ms, p99 <ms> ms, <n> ok".
// A program, not a test: nothing is asserted.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "service/auth_service.hpp"
#include "service/barcode_service.hpp"
#include "storage/db.hpp"
#include "storage/pg_pool.hpp"
#include "storage/repo.hpp"
#include "storage/sqlite_db.hpp"

using namespace evenko;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s DSN SESSION_ID EVENT_ID CODES_FILE [THREADS] [SECONDS]\n",
                 argv[0]);
    return 2;
  }
  const std::string dsn = argv[1], session = argv[2];
  const std::int64_t eventId = std::atoll(argv[3]);
  std::vector<std::string> codes;
  {
    std::ifstream in(argv[4]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) codes.push_back(line);
    }
  }
  const int threads = argc > 5 ? std::atoi(argv[5]) : 32;
  const int seconds = argc > 6 ? std::atoi(argv[6]) : 10;
  if (codes.empty() || threads < 1 || seconds < 1) {
    std::fprintf(stderr, "no codes, threads or seconds\n");
    return 2;
  }

  const Context ctx = Context::background();
  const bool postgres = dsn.starts_with("postgres");
  // As the application opens them: the pool of 20 on PostgreSQL, the SQLite settings of
  // the DSN, each migrated already by the server that made the data.
  auto db = postgres ? storage::PostgresConnect(ctx, dsn, 20) : storage::SQLiteConnect(ctx, dsn);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().text().c_str());
    return 1;
  }
  std::unique_ptr<storage::Repo> repo;
  if (postgres) {
    repo = std::make_unique<storage::PgRepository>(**db);
  } else {
    repo = std::make_unique<storage::Repository>(**db);
  }
  service::AuthService auth(*repo, std::chrono::hours(24));
  service::BarcodeService barcodes("BENCH", *repo);

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> ok{0}, failed{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = latencies[static_cast<std::size_t>(t)];
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string& code = codes[next.fetch_add(1) % codes.size()];
        auto started = std::chrono::steady_clock::now();
        auto user = auth.ValidateSession(ctx, session);
        bool good = user.has_value();
        if (good) {
          auto checkIn = barcodes.ValidateAndUseBarcode(ctx, eventId, code);
          good = !checkIn.error || checkIn.barcode.has_value();  // 200, 409 and 410 alike
          if (!checkIn.error) ok.fetch_add(1, std::memory_order_relaxed);
        }
        if (!good) failed.fetch_add(1, std::memory_order_relaxed);
        mine.push_back(std::chrono::duration<double, std::milli>(
                           std::chrono::steady_clock::now() - started)
                           .count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& w : workers) w.join();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf("bare: %.2f check-ins/s, p50 %.2f ms, p99 %.2f ms, %lld checked in, %lld failed\n",
              static_cast<double>(all.size()) / seconds, pct(0.50), pct(0.99),
              static_cast<long long>(ok.load()), static_cast<long long>(failed.load()));
  (*db)->close();
  return failed.load() == 0 ? 0 : 1;
}
