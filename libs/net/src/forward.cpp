#include "velbrook/net/forward.h"

#include <velbrook/net/parts.h>
#include <velbrook/rt/task.h>
#include <velbrook/rt/time.h>

#include <random>

namespace velbrook::net {

namespace {

// Lowers the busy counter once when the pair ends.
struct BusyGuard {
  BusyCounter busy;
  explicit BusyGuard(BusyCounter b) : busy(std::move(b)) {}
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard() {
    if (busy) busy_sub(*busy);
  }
};

}  // namespace

Awaitable<std::optional<std::string>> pump_one_way(SessionStream& source, StreamWriter dest) {
  for (;;) {
    auto ev = co_await source.recv();
    if (!ev || std::holds_alternative<StreamClosed>(*ev)) co_return std::nullopt;
    if (auto* r = std::get_if<StreamReset>(&*ev)) co_return std::move(r->reason);
    auto& data = std::get<StreamData>(*ev).bytes;
    const std::uint64_t n = data.size();
    auto w = co_await dest.write(std::move(data));
    if (!w) co_return w.error().text();
    source.consumed(n);
  }
}

Awaitable<void> pump_pair(SessionStream near, SessionStream far, BusyCounter busy) {
  BusyGuard guard(std::move(busy));
  std::minstd_rand rng(std::random_device{}());
  // The race starts its first branch first; which one that is, is chosen
  // at random so that neither direction is favoured.
  const bool near_first = (rng() & 1u) != 0;
  SessionStream* src[2] = {&near, &far};
  SessionStream* dst[2] = {&far, &near};
  if (!near_first) {
    std::swap(src[0], src[1]);
    std::swap(dst[0], dst[1]);
  }
  auto r = co_await rt::race(pump_one_way(*src[0], dst[0]->writer()),
                             pump_one_way(*src[1], dst[1]->writer()));
  const std::size_t ended = r.index();
  auto& outcome = ended == 0 ? std::get<0>(r) : std::get<1>(r);
  SessionStream& destination = *dst[ended];
  if (!outcome) destination.close();
  else destination.reset(*outcome);
}

Awaitable<void> forward_streams(Session& near, Session& far, BusyCounter busy) {
  auto ex = co_await rt::asio::this_coro::executor;
  std::minstd_rand rng(std::random_device{}());
  for (;;) {
    // Whichever side delivers first; the order the two are tried in is
    // drawn each time, so that neither is starved.
    const bool near_first = (rng() & 1u) != 0;
    std::optional<Accepted> got;
    bool from_near;
    if (near_first) {
      auto r = co_await rt::race(near.accept(), far.accept());
      from_near = r.index() == 0;
      got = from_near ? std::move(std::get<0>(r)) : std::move(std::get<1>(r));
    } else {
      auto r = co_await rt::race(far.accept(), near.accept());
      from_near = r.index() == 1;
      got = from_near ? std::move(std::get<1>(r)) : std::move(std::get<0>(r));
    }
    if (!got) co_return;
    if (!from_near) {
      got->stream.reset(kNotSupported);
      continue;
    }
    auto opened = co_await far.open(got->first);
    if (!opened) {
      got->stream.reset(opened.error().text());
      continue;
    }
    BusyCounter pair_busy;
    if (busy && kind_is_term_or_chat(got->first)) {
      busy_add(*busy);
      pair_busy = busy;
    }
    rt::spawn_detached(ex, pump_pair(std::move(got->stream), std::move(*opened),
                                     std::move(pair_busy)));
  }
}

}  // namespace velbrook::net
