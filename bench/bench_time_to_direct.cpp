// How long a direct path attempt takes, from its start to the session's
// route turning direct, in the network lab: this device behind one NAT
// router dials the computer behind another through the test relay on the
// public relay host (wss, every carried message held 25 ms each way), with
// STUN beside the relay, and attempts in normal mode.
//
// The budget of one attempt is made of what it must wait for: the probe's
// 150 ms after its first answer, the punch's up to 500 ms after its first
// reply, the relayed round trips it makes (offer and answer, five echoes,
// "go" and "ready", "use" and the carrier stream: eight times the relayed
// median it measured), the QUIC handshake and the sample stream with its
// five echoes (both as measured), and 300 ms for everything else. Every
// figure comes from the same attempt. Three attempts run on one relayed
// session (the path is dropped between them); the goal line shows the one
// furthest over (or least under) its own budget.
//
// The lab needs root: without it nothing is measured and the goal is
// reported missed, with the reason on the line before.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "goal.h"
#include "relay_lab.h"

namespace {

namespace lab = velbrook::lab;
namespace net = velbrook::net;
namespace p2p = velbrook::p2p;
namespace rt = velbrook::rt;
using namespace std::chrono_literals;

constexpr const char* kGoal = "direct.time_to_direct";
constexpr double kProbeWaitMs = 150;
constexpr double kPunchWaitMs = 500;
constexpr double kSlackMs = 300;
constexpr int kRelayedRoundTrips = 8;
constexpr int kAttempts = 3;

double ms(rt::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double total = 0, budget = 0;
  std::string text;
};

Figures figures(const p2p::AttemptTrace& t) {
  const auto both = std::max(t.relayed, t.punched);
  struct Phase {
    const char* name;
    double ms;
  };
  const std::vector<Phase> phases{
      {"probe", ms(t.gathered - t.start)},
      {"offer and answer", ms(t.answered - t.gathered)},
      {"relayed echoes and punch", ms(both - t.answered)},
      {"go and ready", ms(t.ready - both)},
      {"QUIC handshake", ms(t.connected - t.ready)},
      {"QUIC echoes", ms(t.sampled - t.connected)},
      {"use and carrier", ms(t.carrier - t.sampled)},
      {"route direct", ms(t.direct - t.carrier)},
  };
  Figures f;
  f.total = ms(t.direct - t.start);
  const double relayed = kRelayedRoundTrips * ms(t.relayed_median);
  const double quic = ms(t.connected - t.ready) + ms(t.sampled - t.connected);
  f.budget = kProbeWaitMs + kPunchWaitMs + relayed + quic + kSlackMs;
  char line[256];
  std::snprintf(line, sizeof line, "  time to direct %.1f ms, budget %.1f ms\n", f.total, f.budget);
  f.text += line;
  for (const auto& p : phases) {
    std::snprintf(line, sizeof line, "    %-26s %7.1f ms  %5.1f%%\n", p.name, p.ms,
                  f.total > 0 ? 100.0 * p.ms / f.total : 0.0);
    f.text += line;
  }
  std::snprintf(line, sizeof line,
                "    (relayed echoes alone %.1f ms, punch alone %.1f ms; relayed median %.1f ms, "
                "punched %.1f ms, QUIC median %.1f ms)\n",
                ms(t.relayed - t.answered), ms(t.punched - t.answered), ms(t.relayed_median),
                ms(t.punch_rtt), ms(t.quic_median));
  f.text += line;
  std::snprintf(line, sizeof line,
                "    budget: probe %.0f + punch %.0f + %d relayed round trips %.1f + QUIC %.1f + %.0f\n",
                kProbeWaitMs, kPunchWaitMs, kRelayedRoundTrips, relayed, quic, kSlackMs);
  f.text += line;
  return f;
}

int not_measured(const std::string& why) {
  std::printf("%s: not measured: %s\n", kGoal, why.c_str());
  velbrook::bench::goal(kGoal, INFINITY, "<=", kProbeWaitMs + kPunchWaitMs + kSlackMs);
  return 0;
}

// Drops the direct path and waits until the session is relayed again.
rt::Awaitable<bool> back_to_relay(net::Session& s, std::shared_ptr<p2p::QuicConnection> c) {
  net::Session::command(s.weak(), net::SessionCommand{net::cmd::DropDirect{}});
  auto route = s.route();
  for (int i = 0; i < 500 && route.get().direct; ++i) co_await rt::steady_clock().sleep(10ms);
  c->close();
  co_return !route.get().direct;
}

}  // namespace

int main() {
  if (auto why = lab::relay_lab_unavailable()) return not_measured(*why);
  auto made = lab::RelayLab::up({.forward_delay_ms = 25});
  if (!made) return not_measured(made.error());
  lab::RelayLab& l = **made;
  net::Session& device = l.device();

  std::vector<Figures> runs;
  for (int i = 0; i < kAttempts; ++i) {
    p2p::AttemptTrace trace;
    p2p::AttemptOptions options;
    options.trace = &trace;
    auto path = l.device_runtime().block_on_for(
        p2p::try_direct_path(device.weak(), device.route(), l.settings(), options), 30000ms);
    if (!path) return not_measured("the attempt did not finish");
    if (!*path) return not_measured("attempt: " + path->error() + "; computer: " + l.host_outcome());
    runs.push_back(figures(trace));
    std::printf("attempt %d\n%s", i + 1, runs.back().text.c_str());
    auto back = l.device_runtime().block_on_for(back_to_relay(device, (*path)->connection), 10000ms);
    if (!back || !*back) return not_measured("the route did not go back to the relay");
  }
  const Figures* worst = &runs.front();
  for (const auto& r : runs)
    if (r.total - r.budget > worst->total - worst->budget) worst = &r;
  velbrook::bench::goal(kGoal, worst->total, "<=", worst->budget);
  return 0;
}
