// Reading records straight from text with the field tables, against
// nlohmann-json parsing the same text into its tree: a document of about
// 1 MB holding 1000 service status records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "goal.h"
#include "velbrook/json/record.h"
#include "velbrook/service/status.h"

namespace {

using velbrook::service::Awake;
using velbrook::service::DeviceSeen;
using velbrook::service::Local;

const std::string& document() {
  static const std::string doc = [] {
    std::vector<Local> list;
    std::uint64_t x = 0x243f6a8885a308d3ull;
    const auto next = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    for (int i = 0; i < 1000; ++i) {
      Local l;
      l.version = "0.1." + std::to_string(i % 10);
      l.relay = {true, i % 3 == 0, i % 5 == 0 ? "dial: connection refused (os error 111)" : "", i % 7 == 0};
      for (int d = 0; d < 5; ++d) {
        DeviceSeen s;
        static const char hex[] = "0123456789abcdef";
        for (int k = 0; k < 64; ++k) s.key.push_back(hex[next() % 16]);
        s.name = "device \"" + std::to_string(i) + "-" + std::to_string(d) + "\" \xc3\xa9";
        s.until = d % 2 ? next() : 0;
        s.here = d % 3 == 0;
        l.devices.push_back(std::move(s));
      }
      l.awake = static_cast<Awake::Mode>(i % 3);
      l.holding = i % 2 == 0;
      list.push_back(std::move(l));
    }
    return velbrook::json::to_text(list, velbrook::json::Style::pretty);
  }();
  return doc;
}

void BM_ReadRecords(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto list = velbrook::json::from_text<std::vector<Local>>(doc);
    if (!list || list->size() != 1000) state.SkipWithError("read failed");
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
  std::printf("document: %zu bytes, 1000 records\n", document().size());
  auto r = velbrook::bench::run_all(argc, argv);
  const auto ours = r.find("BM_ReadRecords");
  const auto theirs = r.find("BM_NlohmannParse");
  if (ours == r.end() || theirs == r.end() || ours->second.real_ns <= 0) return 0;
  velbrook::bench::goal("json.read_vs_nlohmann", theirs->second.real_ns / ours->second.real_ns, ">=", 1.50);
  return 0;
}
