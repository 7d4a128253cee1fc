// The direct path's supervision: one long-lived task per relayed session
// that decides when to attempt a direct path and withdraws one that stops
// paying off.
//
//   auto task = rt::spawn(ex, p2p::direct_path_task(session.weak(), session.route(),
//                                                   busy->subscribe(),
//                                                   p2p::direct_settings(relay_hosts)));
//
// Attempts are made only while a terminal or chat stream is forwarded to the
// computer (the busy counter's `active` above 0): about 1 s after the user
// starts working, then, while nothing changes, once more one interval after
// a failure; a change of this computer's addresses or a new start of work
// gives two fresh tries. A path that is up is checked every 10 s: three bad
// checks in a row (round-trip estimate above the relayed one while fewer
// than 200000 bytes went out) send DropDirect. The task closes the path's
// QUIC connection whenever it sends DropDirect or sees the route go back to
// the relay, so it never holds a dead path, and ends, dropping any attempt
// or connection, when the route watch closes (the session has ended).
// Failures are dropped silently.
#pragma once

#include "velbrook/net/route.h"
#include "velbrook/net/session.h"
#include "velbrook/p2p/attempt.h"
#include "velbrook/rt/clock.h"
#include "velbrook/rt/watch.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velbrook::p2p {

struct SupervisionTimings {
  std::chrono::milliseconds interval{30000};  // between attempts while nothing changes
  std::chrono::milliseconds settle{1000};     // after work starts, before the attempt
  std::chrono::milliseconds poll{3000};       // longest wait while work goes on
  std::chrono::milliseconds check{10000};     // between checks of a path that is up
  std::uint64_t busy_bytes = 200000;          // sent in a check period: the path is used
  int bad_checks = 3;                         // bad checks in a row that drop the path
};

// One attempt; the default is `try_direct_path` on the session.
using AttemptFn = std::function<rt::Awaitable<Result<DirectPath, std::string>>()>;
// This computer's usable addresses; the default is `local_candidates`.
using CandidateFn = std::function<std::vector<asio::ip::address>()>;

struct SupervisionOptions {
  SupervisionTimings timings{};
  rt::Clock* clock = nullptr;  // none: the real monotonic clock
  AttemptOptions attempt{};    // for the default attempt
  AttemptFn attempt_fn;        // replaces the default attempt (tests)
  CandidateFn candidates;      // replaces the default candidate source (tests)
};

// The attempt settings for a computer's relays: each host once with port
// 3478, at most four; loopback mode when every relay is "localhost",
// 127.x.x.x or ::1.
DirectSettings direct_settings(const std::vector<std::string>& relay_hosts);

// Runs until the route watch closes.
rt::Awaitable<void> direct_path_task(net::WeakCommandSender session,
                                     rt::WatchReceiver<net::Route> route,
                                     rt::WatchReceiver<net::Busy> busy, DirectSettings settings,
                                     SupervisionOptions options = {});

}  // namespace velbrook::p2p
