// The multiplexer's data path against a plain memcpy of the same sizes: a
// 60000-byte DATA frame sent on one Mux, carried to a second Mux, received
// there and granted back, per iteration.
#include <benchmark/benchmark.h>

#include <cstring>
#include <variant>
#include <vector>

#include "goal.h"
#include "velbrook/mux.h"

namespace {

namespace mux = velbrook::mux;

// Two benchmarks move the same number of bytes, one by a bare copy and one through a pair of Mux
// objects joined by hand in a single thread. No socket is involved: what one side's poll_outgoing
// returns is passed straight to the other's receive. main compares the two speeds.
constexpr std::size_t kSize = mux::MAX_PAYLOAD;

void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> src(n, 0x5a), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Memcpy)->Arg(kSize);

void BM_MuxData(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(n, 0x5a);
  mux::Mux a(0), b(1);
  // The stream must exist on both sides before data flows, so the opening frame is handed to b
  // once, outside the timed loop.
  const std::uint32_t id = a.open({}).value();
  if (!b.receive(*a.poll_outgoing()).has_value()) {
    state.SkipWithError("open refused");
    return;
  }
  for (auto _ : state) {
    if (!a.send(id, payload).has_value()) {
      state.SkipWithError("send refused");
      return;
    }
    auto ev = b.receive(*a.poll_outgoing());
    const auto* d = ev.has_value() ? std::get_if<mux::Data>(&*ev) : nullptr;
    // The payload is no larger than MAX_PAYLOAD, so it is expected whole in a single event.
    if (d == nullptr || d->bytes.size() != n) {
      state.SkipWithError("data not delivered");
      return;
    }
    benchmark::DoNotOptimize(d->bytes.data());
    benchmark::ClobberMemory();
    b.ack(id, n);
    // The ack may queue frames for a; all are delivered before the next send, so that a learns
    // what b has taken.
    while (auto w = b.poll_outgoing()) {
      if (!a.receive(std::move(*w)).has_value()) {
        state.SkipWithError("grant refused");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MuxData)->Arg(kSize);

}  // namespace

int main(int argc, char** argv) {
  auto results = velbrook::bench::run_all(argc, argv);
  // The suffix is the Arg value, so these names match only while kSize is 60000.
  const auto& copy = results["BM_Memcpy/60000"];
  const auto& through = results["BM_MuxData/60000"];
  const double ratio =
      copy.bytes_per_second > 0 ? through.bytes_per_second / copy.bytes_per_second : 0;
  velbrook::bench::goal("mux.data_vs_memcpy", ratio, ">=", 0.50);
  return 0;
}
