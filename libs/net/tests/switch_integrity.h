// The session's promise across a change of carrier, for the direct path
// tests: pseudo-random bytes poured through an echoing stream come back
// whole and in order while the session switches to a direct path (once a
// quarter has come back) and back to its base carrier (DropDirect, at three
// quarters).
#pragma once

#include "velbrook/net/session.h"
#include "velbrook/rt/rt.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace velbrook::net::testing {

// The volume each way: VELBROOK_DIRECT_MB megabytes, else `fallback_mb`.
inline std::size_t switch_volume(std::size_t fallback_mb) {
  const char* env = std::getenv("VELBROOK_DIRECT_MB");
  return (env && *env ? std::strtoul(env, nullptr, 10) : fallback_mb) * 1000 * 1000;
}

// Opens a term stream on `s`, pours `volume` bytes into it and checks what
// the far end echoes (after `greeting_back`, the bytes it sends first);
// `go_direct` runs when a quarter has come back ("" or what failed). Answers
// "" or what went wrong. The route must be relayed again at the end.
inline rt::Awaitable<std::string> bytes_survive_switches(
    net::Session& s, std::size_t volume, std::size_t greeting_back,
    std::function<rt::Awaitable<std::string>()> go_direct) {
  auto ex = co_await rt::asio::this_coro::executor;
  const std::string greeting = "{\"kind\":\"term\"}";
  auto st = co_await s.open(std::vector<std::uint8_t>(greeting.begin(), greeting.end()));
  if (!st) co_return "open failed";
  auto writer = rt::spawn(ex, [](net::StreamWriter w, std::size_t n) -> rt::Awaitable<std::string> {
    std::mt19937 rng(7);
    for (std::size_t done = 0; done < n;) {
      std::vector<std::uint8_t> chunk(std::min<std::size_t>(n - done, 1 + rng() % 30000));
      for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
      const auto size = chunk.size();
      auto wrote = co_await w.write(std::move(chunk));
      if (!wrote) co_return "write: " + wrote.error().text();
      done += size;
    }
    co_return "";
  }(st->writer(), volume));
  // The checker regenerates the same bytes; the switches happen while it
  // reads.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> want;
  std::size_t skip = greeting_back, got = 0, at = 0;
  bool switched = false, back = false;
  std::string r;
  while (got < volume) {
    if (!switched && got > volume / 4) {
      switched = true;
      if (auto why = co_await go_direct(); !why.empty()) r += "direct: " + why + "\n";
    }
    if (switched && !back && got > volume * 3 / 4) {
      back = true;
      if (!s.route().get().direct) r += "not direct before the switch back\n";
      net::Session::command(s.weak(), net::SessionCommand{net::cmd::DropDirect{}});
    }
    auto ev = co_await st->recv();
    if (!ev) co_return r + "stream gone";
    auto* d = std::get_if<net::StreamData>(&*ev);
    if (d == nullptr) co_return r + "stream ended early";
    st->consumed(d->bytes.size());
    for (std::uint8_t b : d->bytes) {
      if (skip > 0) {
        --skip;
        continue;
      }
      while (at >= want.size()) {
        want.resize(std::min<std::size_t>(volume - (got + (want.size() - at)), 1 + rng() % 30000));
        for (auto& x : want) x = static_cast<std::uint8_t>(rng());
        at = 0;
      }
      if (b != want[at]) co_return r + "byte " + std::to_string(got) + " differs";
      ++at;
      ++got;
    }
  }
  auto w = co_await writer.join();
  if (!w || !w->empty()) r += "writer: " + (w ? *w : std::string("aborted")) + "\n";
  if (s.route().get().direct) r += "still direct after the drop\n";
  co_return r;
}

}  // namespace velbrook::net::testing
