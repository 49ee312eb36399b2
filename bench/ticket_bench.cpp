// Ticket rendering on one thread: the whole PDF ticket (text layout, font subsets, the
// QR image drawn again from the code) and the 300 × 300 QR PNG alone, as registration
// makes it. items_per_second is tickets or images per second; bytes_per_second is the
// output written.
//
// Neither operation touches the database; the service still wants a repository, so an
// in-memory SQLite one stands by. The first PDF loads the embedded fonts, which happens
// once per process and is left to the warm-up.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/context.hpp"
#include "core/timefmt.hpp"
#include "service/barcode_service.hpp"
#include "storage/repo.hpp"
#include "storage/sqlite_db.hpp"

namespace {

using namespace evenko;

[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "ticket_bench: %s: %s\n", what.c_str(), e.text().c_str());
  std::exit(1);
}

storage::Event benchEvent(bool longText) {
  storage::Event e;
  e.ID = 7;
  e.Name = "Весенняя ярмарка";
  e.StartsAt = *parseRFC3339("2026-06-07T14:45:00Z");
  e.Description = "Вход со двора, второй этаж.";
  if (longText) {
    e.Name =
        "Международная выставка-ярмарка народных художественных промыслов, ремёсел и "
        "современного прикладного искусства городов Поволжья и Урала";
    e.Description.clear();
    for (int i = 0; i < 10; ++i) {
      e.Description +=
          "Гардероб работает до закрытия, детская площадка и кафе на втором "
          "этаже, парковка для гостей у северного входа. ";
    }
  }
  return e;
}

storage::Barcode benchTicket(int i) {
  storage::Barcode b;
  b.ID = i;
  b.EventID = 7;
  b.Code = fmt::format("A007{:04d}", i % 10000);
  return b;
}

void TicketPDF(benchmark::State& state, service::BarcodeService* s, bool longText) {
  const storage::Event e = benchEvent(longText);
  int i = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto pdf = s->GenerateTicketPDF(benchTicket(++i), e);
    if (!pdf) die("pdf", pdf.error());
    bytes += static_cast<std::int64_t>(pdf->size());
    benchmark::DoNotOptimize(pdf);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

void QRImagePNG(benchmark::State& state, service::BarcodeService* s) {
  int i = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto png = s->GenerateBarcodeImage(benchTicket(++i));
    if (!png) die("png", png.error());
    bytes += static_cast<std::int64_t>(png->size());
    benchmark::DoNotOptimize(png);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  auto db = storage::SQLiteConnect(Context::background(), ":memory:");
  if (!db) die("open sqlite", db.error());
  storage::Repository repo(**db);
  service::BarcodeService tickets("a-site", repo);

  benchmark::RegisterBenchmark("TicketPDF", TicketPDF, &tickets, false);
  benchmark::RegisterBenchmark("TicketPDF/LongNameAndDescription", TicketPDF, &tickets, true);
  benchmark::RegisterBenchmark("QRImagePNG", QRImagePNG, &tickets);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
