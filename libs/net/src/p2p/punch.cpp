/*
 * Opens a UDP path between two peers by sending probes to the other side's addresses, replying to
 * its probes, and timing the replies to our own. Puncher holds the protocol state and does no I/O:
 * it is given the time and the datagrams, and sends through a callback. punch_holes feeds it from
 * one loop over a tick timer and the sockets. The address with the shortest round trip is the
 * result, or nullopt if no reply came.
 */
#include "velbrook/p2p/punch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace velbrook::p2p {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// Byte 4 is the kind, the token starts at 5 and the sequence fills 21 to 28, high byte first:
// sequence 258 ends in the bytes 1 and 2.
std::array<std::uint8_t, kPunchPacketSize> write_punch_packet(const PunchPacket& p) {
  std::array<std::uint8_t, kPunchPacketSize> d{};
  d[0] = 0x01;
  std::memcpy(&d[1], "vbp", 3);
  d[4] = p.kind;
  std::memcpy(&d[5], p.token.data(), p.token.size());
  for (int i = 0; i < 8; ++i) d[21 + i] = static_cast<std::uint8_t>(p.sequence >> (56 - 8 * i));
  return d;
}

// Size, leading bytes and token must all match. The kind is not checked here; on_datagram ignores
// values it does not know.
std::optional<PunchPacket> read_punch_packet(std::span<const std::uint8_t> d,
                                             const PunchToken& token) {
  if (d.size() != kPunchPacketSize) return std::nullopt;
  if (d[0] != 0x01 || std::memcmp(&d[1], "vbp", 3) != 0) return std::nullopt;
  if (!std::equal(token.begin(), token.end(), d.begin() + 5)) return std::nullopt;
  PunchPacket p;
  p.kind = d[4];
  p.token = token;
  for (int i = 0; i < 8; ++i) p.sequence = p.sequence << 8 | d[21 + i];
  return p;
}

// Applied to the listed addresses and also to the sender of each datagram, so replies go only to
// addresses that pass the same rule.
bool usable_peer(const udp::endpoint& e, bool loopback) {
  if (e.port() == 0) return false;
  const auto& a = e.address();
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    if (loopback) return b[0] == 127;
    if (b[0] == 0 || b[0] == 127) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] >= 224 && b[0] <= 239) return false;
    if (b == asio::ip::address_v4::bytes_type{255, 255, 255, 255}) return false;
    return true;
  }
  auto v6 = a.to_v6();
  if (loopback) return v6.is_loopback();
  auto b = v6.to_bytes();
  return b[0] >= 0x20 && b[0] <= 0x3F;
}

std::vector<udp::endpoint> punch_peers(const std::vector<udp::endpoint>& at, bool loopback) {
  std::vector<udp::endpoint> out;
  for (const auto& e : at) {
    // Only accepted endpoints count towards the limit, so unusable ones at the front do not crowd
    // out later ones.
    if (out.size() == kMaxAnswerPeers) break;
    if (usable_peer(e, loopback)) out.push_back(e);
  }
  return out;
}

Puncher::Puncher(const std::vector<udp::endpoint>& at, const PunchToken& token, bool loopback,
                 Clock::time_point start, PunchTimings timings)
    : token_(token), loopback_(loopback), start_(start), timings_(timings),
      peers_(punch_peers(at, loopback)) {}

void Puncher::probe(const udp::endpoint& to, std::uint64_t seq, const Send& send) const {
  auto d = write_punch_packet({static_cast<std::uint8_t>(PunchKind::probe), token_, seq});
  send(d, to);
}

bool Puncher::on_tick(Clock::time_point now, const Send& send) {
  const auto elapsed = std::max(now - start_, Clock::duration::zero());
  // The mark is set on the first tick after a reply, not when the reply arrives. With ticks at 100
  // and 150 ms and a reply at 130 ms, it is 150 ms, and `settle` runs from there so that other
  // paths can still answer.
  if (!rtt_.empty() && !mark_) mark_ = elapsed;
  if (elapsed > timings_.give_up) return false;
  if (mark_ && elapsed > *mark_ + timings_.settle) return false;
  // The sequence number is the index of its own send time, so it must be taken before the push.
  // All peers probed in this tick share it.
  const std::uint64_t n = send_times_.size();
  send_times_.push_back(now);
  for (const auto& p : peers_) probe(p, n, send);
  return true;
}

void Puncher::on_datagram(std::span<const std::uint8_t> datagram, const udp::endpoint& from,
                          Clock::time_point now, const Send& send) {
  if (!usable_peer(from, loopback_)) return;
  auto p = read_punch_packet(datagram, token_);
  if (!p) return;
  if (p->kind == static_cast<std::uint8_t>(PunchKind::probe)) {
    // The reply returns the sequence unchanged, since only the sender of the probe can turn it
    // into a send time.
    PunchPacket reply = *p;
    reply.kind = static_cast<std::uint8_t>(PunchKind::reply);
    send(write_punch_packet(reply), from);
    if (std::find(peers_.begin(), peers_.end(), from) == peers_.end() &&
        peers_.size() < kMaxPunchPeers) {
      // A NAT may show the other side from an address it did not list.
      peers_.push_back(from);
      // The new peer is probed at once under a fresh sequence; reusing the last tick's number
      // would add the time since that tick to its round trip.
      const std::uint64_t n = send_times_.size();
      send_times_.push_back(now);
      probe(from, n, send);
    }
  } else if (p->kind == static_cast<std::uint8_t>(PunchKind::reply)) {
    // The sequence comes from the network, so it must be checked before it is used as an index.
    if (p->sequence >= send_times_.size()) return;
    const auto rtt = std::max(now - send_times_[p->sequence], Clock::duration::zero());
    auto [it, fresh] = rtt_.emplace(from, rtt);
    // The smallest value per address is kept, as one delayed packet says little about the path.
    if (!fresh) it->second = std::min(it->second, rtt);
  }
}

// Paths are compared by round trip alone; on a tie the entry that comes first in the map wins.
std::optional<BestPath> Puncher::best() const {
  if (rtt_.empty()) return std::nullopt;
  auto it = std::min_element(rtt_.begin(), rtt_.end(),
                             [](const auto& x, const auto& y) { return x.second < y.second; });
  return BestPath{it->first, it->second};
}

// `sockets` is held by reference and must outlive the coroutine.
asio::awaitable<std::optional<BestPath>> punch_holes(PathSockets& sockets,
                                                     std::vector<udp::endpoint> at,
                                                     PunchToken token, bool loopback,
                                                     PunchTimings timings) {
  constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
  const auto start = Clock::now();
  Puncher puncher(at, token, loopback, start, timings);
  const Puncher::Send send = [&](std::span<const std::uint8_t> d, const udp::endpoint& to) {
    sockets.poll_send(d, to);
  };
  // `start` was taken before this wait, so time spent here counts towards `give_up`.
  co_await sockets.wait_writable(timings.writable);

  std::array<std::uint8_t, 1500> buf4{};
  std::array<std::uint8_t, 1500> buf6{};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = start;  // the first tick comes at once
  udp::socket& v4 = sockets.v4();
  udp::socket* v6 = sockets.v6();

  // Takes what one socket has without waiting; a receive error is dropped.
  auto drain = [&](udp::socket& s, std::array<std::uint8_t, 1500>& buf) {
    // The bound returns control to the loop after 64 datagrams, so steady traffic cannot hold up
    // the ticks. The socket must be non-blocking, or receive_from would wait once it is empty.
    for (int i = 0; i < 64; ++i) {
      boost::system::error_code ec;
      udp::endpoint from;
      std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return;
      if (!ec) puncher.on_datagram(std::span(buf.data(), n), from, Clock::now(), send);
    }
  };

  for (;;) {
    timer.expires_at(next_tick);
    // Readiness waits, not receives: a wait that loses the race is cancelled
    // before it took a datagram.
    std::size_t which = 0;
    // The index follows the order of the operands: 0 is the timer, 1 is IPv4, and 2 can occur only
    // when there is an IPv6 socket.
    if (v6 != nullptr) {
      auto r = co_await (timer.async_wait(tuple_awaitable) ||
                         v4.async_wait(udp::socket::wait_read, tuple_awaitable) ||
                         v6->async_wait(udp::socket::wait_read, tuple_awaitable));
      which = r.index();
    } else {
      auto r = co_await (timer.async_wait(tuple_awaitable) ||
                         v4.async_wait(udp::socket::wait_read, tuple_awaitable));
      which = r.index();
    }
    if (which == 0) {
      const auto now = Clock::now();
      // A false return is the loop's only way out. Otherwise the next tick stays on the grid: with
      // a 50 ms tick due at 100 and handled at 230, the next is at 250.
      if (!puncher.on_tick(now, send)) break;
      // Ticks missed while busy are skipped, not delivered in a burst.
      while (next_tick <= now) next_tick += timings.tick;
    } else if (which == 1) {
      drain(v4, buf4);
    } else {
      drain(*v6, buf6);
    }
  }
  co_return puncher.best();
}

}  // namespace velbrook::p2p
