// Reading records straight from text with the field tables, against
// nlohmann-json parsing the same text into its tree: a "machines.json" of
// about 1 MB holding 1000 computer records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "goal.h"
#include "remote/machine.h"
#include "velbrook/json/record.h"

namespace {

using velbrook::app::Machine;

// A fixed set of made-up machine records is serialized once into one text, and three benchmarks
// read that text back: the program's own record reader, nlohmann's parser and the program's own
// tree parser. Each reports its speed over the same bytes. main then divides nlohmann's mean time
// by the record reader's and holds the quotient against a goal.
constexpr int kRecords = 1000;

// Built on the first call and kept, so every caller shares one text. main's printf makes that
// first call, which keeps the building out of the timed loops.
const std::string& document() {
  static const std::string doc = [] {
    std::vector<Machine> list;
    // A fixed, non-zero start gives the same text in each run; from zero the shifts and xors below
    // would yield only zeros.
    std::uint64_t x = 0x243f6a8885a308d3ull;
    const auto next = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    const auto hex = [&](int n) {
      static const char digits[] = "0123456789abcdef";
      std::string s;
      for (int k = 0; k < n; ++k) s.push_back(digits[next() % 16]);
      return s;
    };
    for (int i = 0; i < kRecords; ++i) {
      Machine m;
      m.id = hex(32);
      // The quotes must be escaped in JSON, and the last two bytes are one UTF-8 character, so
      // names are not plain ASCII runs.
      m.name = "build box \"" + std::to_string(i) + "\" \xc3\xa9";
      for (int r = 0; r < 3; ++r) m.relays.push_back("wss://relay-" + std::to_string(r) + ".velbrook.example/dial");
      m.dial_token = hex(240);
      m.host_key = hex(64);
      if (i % 2 == 0) m.device_key = hex(64);
      // Records differ in which fields are filled: i = 0 and 2 have a device key and a grant, 1
      // only a grant, 3 neither, and so on.
      if (i % 4 != 3) {
        m.grant = hex(384);
        m.grant_until = 1767139200 + next() % 1296000;
        m.owner = "https://account.velbrook.example\nuser" + std::to_string(i % 7) + "@example.com";
      }
      list.push_back(std::move(m));
    }
    return Machine::serialize_list(list);
  }();
  return doc;
}

void BM_ReadRecords(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto list = Machine::deserialize_list(doc);
    if (!list || list->size() != kRecords) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_ParseTree(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = velbrook::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseTree)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("document: %zu bytes, %d records\n", document().size(), kRecords);
  auto r = velbrook::bench::run_all(argc, argv);
  const auto ours = r.find("BM_ReadRecords");
  const auto theirs = r.find("BM_NlohmannParse");
  // A benchmark missing from the results, or a zero time, leaves no ratio to judge.
  if (ours == r.end() || theirs == r.end() || ours->second.real_ns <= 0) return 0;
  // Times are divided, so larger is better: 6 ms against 4 ms gives 1.5, which just meets the
  // goal.
  velbrook::bench::goal("json.read_vs_nlohmann", theirs->second.real_ns / ours->second.real_ns, ">=", 1.50);
  return 0;
}
