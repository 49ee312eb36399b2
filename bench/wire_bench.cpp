// The sync wire's bodies: a push of participants with their tickets written as text and
// read back (validation, then the records), at 10,000 and 100,000 rows.
//
//   build/bench/wire_bench

#include <benchmark/benchmark.h>

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "service/sync_wire.hpp"

namespace {

using namespace evenko;

// The content depends only on the row count, so the benchmarks that call this with the same count
// work on the same records.
service::PushRequest push(int rows) {
  service::PushRequest req;
  req.InstanceID = "V";
  const SysTime at = *parseRFC3339("2026-12-15T10:00:00.123456Z");
  for (int i = 0; i < rows; ++i) {
    storage::Participant p;
    p.ID = i;
    p.EventID = 1;
    p.FirstName = "Visitor";
    p.LastName = "Number " + std::to_string(i);
    p.Email = "v" + std::to_string(i) + "@example.org";
    p.Phone = "+7 900 " + std::to_string(i);
    p.Age = 30;
    p.Sex = "female";
    p.SourceInstance = "V";
    p.CreatedAt = p.UpdatedAt = at;
    storage::Barcode b;
    // One ticket per participant, joined by the shared number; numbering starts at 0.
    b.ID = b.ParticipantID = i;
    b.EventID = 1;
    // Copied from p, so this has to run before p is moved into the request below.
    b.ParticipantEmail = p.Email;
    // The added 1000000000 keeps the number at ten digits, so codes do not grow with the row: row
    // 42 gives "V0011000000042". The sum still fits an int at 100,000 rows.
    b.Code = "V001" + std::to_string(1000000000 + i);
    b.EmailStatus = "sent";
    b.CreatedAt = b.UpdatedAt = at;
    req.Participants.push_back(std::move(p));
    req.Barcodes.push_back(std::move(b));
  }
  return req;
}

// The request is built before the loop, so only encoding and the release of its result are timed.
void Encode(benchmark::State& state) {
  auto req = push(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(service::encode(req));
}
BENCHMARK(Encode)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void Validate(benchmark::State& state) {
  const std::string body = service::encode(push(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(json::validate(body));
  // The body is the same in each iteration, so the total is iterations times its size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(Validate)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void Decode(benchmark::State& state) {
  const std::string body = service::encode(push(static_cast<int>(state.range(0))));
  // Building and destroying the decoded records both fall inside the timed loop.
  for (auto _ : state) benchmark::DoNotOptimize(service::decodePushRequest(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(Decode)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The document parser the bodies were read with before, for comparison.
void DocumentParse(benchmark::State& state) {
  // Made from the same rows as in Validate and Decode, so the byte rates can be compared at equal
  // row counts.
  const std::string body = service::encode(push(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(json::decode(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(DocumentParse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
