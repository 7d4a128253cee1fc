#include "velbrook/p2p/supervision.h"

#include "velbrook/rt/time.h"

#include <algorithm>
#include <optional>
#include <set>

namespace velbrook::p2p {

namespace {

using TimePoint = rt::Clock::time_point;

// Completes when the route watch closes: the session has ended.
rt::Awaitable<void> route_closed(rt::WatchReceiver<net::Route>& route) {
  for (;;) {
    auto c = co_await route.changed();
    if (!c) co_return;
  }
}

// Completes when the busy counter changes; a counter whose sender is gone
// never changes again.
rt::Awaitable<void> busy_changed(rt::WatchReceiver<net::Busy>& busy, rt::Clock& clock) {
  auto c = co_await busy.changed();
  if (c) co_return;
  co_await clock.sleep_until(TimePoint::max());
}

// Completes when the route is no longer direct (false) or the watch closes
// (true).
rt::Awaitable<bool> route_leaves_direct(rt::WatchReceiver<net::Route>& route) {
  for (;;) {
    if (!route.get().direct) co_return false;
    auto c = co_await route.changed();
    if (!c) co_return true;
  }
}

// Watches a path that is up until its connection closes. Answers whether
// the session has ended meanwhile. Whenever the path is given up here, its
// connection is closed.
rt::Awaitable<bool> supervise(DirectPath& path, const net::WeakCommandSender& session,
                              rt::WatchReceiver<net::Route>& route,
                              const SupervisionTimings& t, rt::Clock& clock) {
  QuicConnection& conn = *path.connection;
  std::uint64_t last_sent = 0;  // the first check counts from 0 bytes
  int bad = 0;
  auto next = clock.now() + t.check;
  for (;;) {
    auto r = co_await rt::race(conn.wait_closed(),
                               rt::race(route_leaves_direct(route), clock.sleep_until(next)));
    if (r.index() == 0) co_return false;
    auto& inner = std::get<1>(r);
    if (inner.index() == 0) {
      // Back on the relay, or the session is gone: this path is dead.
      conn.close();
      co_return std::get<0>(inner);
    }
    const QuicStats s = conn.stats();
    const bool is_bad = s.rtt > path.relayed_median && s.bytes_sent - last_sent < t.busy_bytes;
    last_sent = s.bytes_sent;
    bad = is_bad ? bad + 1 : 0;
    if (bad >= t.bad_checks) {
      net::Session::command(session, net::SessionCommand{net::cmd::DropDirect{}});
      conn.close();
      co_return false;
    }
    next = clock.now() + t.check;
  }
}

bool loopback_host(std::string host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

}  // namespace

DirectSettings direct_settings(const std::vector<std::string>& relay_hosts) {
  DirectSettings s;
  std::set<std::string> seen;
  for (const auto& h : relay_hosts) {
    if (!seen.insert(h).second || s.probe.targets.size() >= 4) continue;
    const bool bare_v6 = h.find(':') != std::string::npos && h.front() != '[';
    s.probe.targets.push_back((bare_v6 ? "[" + h + "]" : h) + ":3478");
  }
  s.probe.loopback = !relay_hosts.empty() &&
                     std::all_of(relay_hosts.begin(), relay_hosts.end(), loopback_host);
  return s;
}

rt::Awaitable<void> direct_path_task(net::WeakCommandSender session,
                                     rt::WatchReceiver<net::Route> route,
                                     rt::WatchReceiver<net::Busy> busy, DirectSettings settings,
                                     SupervisionOptions options) {
  rt::Clock& clock = options.clock ? *options.clock : rt::steady_clock();
  const SupervisionTimings t = options.timings;
  AttemptFn attempt = options.attempt_fn;
  if (!attempt) {
    attempt = [session, route, settings, o = options.attempt]() {
      return try_direct_path(session, route, settings, o);
    };
  }
  CandidateFn candidates = options.candidates;
  if (!candidates) candidates = [settings] { return local_candidates(settings); };

  std::vector<asio::ip::address> last_candidates;
  std::uint64_t last_started = 0;
  int tries = 0;
  std::optional<TimePoint> retry;
  for (;;) {
    if (!route.sender_alive()) co_return;
    const net::Busy b = busy.get();
    if (b.active > 0) {
      if (b.started != last_started) {
        auto settled = co_await rt::race(route_closed(route), clock.sleep(t.settle));
        if (settled.index() == 0) co_return;
      }
      auto now_candidates = candidates();
      const bool changed = now_candidates != last_candidates || b.started != last_started;
      if (changed) tries = 2;
      if (changed || (retry && clock.now() >= *retry)) {
        last_candidates = std::move(now_candidates);
        last_started = b.started;
        tries = std::max(tries - 1, 0);
        auto outcome = co_await rt::race(route_closed(route), attempt());
        if (outcome.index() == 0) co_return;
        auto& path = std::get<1>(outcome);
        if (!path) {
          if (tries > 0) retry = clock.now() + t.interval;
          else retry.reset();
        } else {
          const auto up = clock.now();
          if (co_await supervise(*path, session, route, t, clock)) co_return;
          path->connection.reset();
          const auto lasted = clock.now() - up;
          tries = 2;
          retry = lasted > t.interval ? clock.now() : clock.now() + t.interval;
        }
      }
    }
    // Wait for a change of the busy counter, the end of the session, or
    // while work goes on the retry time (at most the poll period).
    const bool active = busy.borrow()->active > 0;
    TimePoint wake = TimePoint::max();
    if (active) wake = std::min(retry.value_or(TimePoint::max()), clock.now() + t.poll);
    auto woke =
        co_await rt::race(route_closed(route), rt::race(busy_changed(busy, clock),
                                                        clock.sleep_until(wake)));
    if (woke.index() == 0) co_return;
  }
}

}  // namespace velbrook::p2p
