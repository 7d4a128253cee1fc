#include "velbrook/p2p/punch.h"

#include "p2p_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

namespace velbrook::p2p {
namespace {

using testing::ep;
using testing::run;
using testing::udp;
using Bytes = std::vector<std::uint8_t>;

const PunchToken kToken = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAF};

Bytes packet(std::uint8_t kind, std::uint64_t seq, const PunchToken& token = kToken) {
  auto d = write_punch_packet({kind, token, seq});
  return Bytes(d.begin(), d.end());
}

TEST(P2pPunch, PacketLayout) {
  auto d = packet(1, 0x0102030405060708ull);
  const Bytes head = {0x01, 'v', 'b', 'p', 0x01};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), d.begin()));
  EXPECT_TRUE(std::equal(kToken.begin(), kToken.end(), d.begin() + 5));
  EXPECT_EQ(Bytes(d.begin() + 21, d.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  auto back = read_punch_packet(d, kToken);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, 1);
  EXPECT_EQ(back->sequence, 0x0102030405060708ull);
}

TEST(P2pPunch, MisshapenDatagramsAreIgnored) {
  PunchToken other = kToken;
  other[7] ^= 0x40;
  Bytes longer = packet(1, 0);
  longer.push_back(0);
  Bytes shorter = packet(1, 0);
  shorter.pop_back();
  Bytes letters = packet(1, 0);
  letters[2] = 'x';
  Bytes lead = packet(1, 0);
  lead[0] = 0x02;
  for (const auto& [name, d] : std::vector<std::pair<const char*, Bytes>>{
           {"30 bytes", longer}, {"28 bytes", shorter}, {"other letters", letters},
           {"other first byte", lead}, {"other token", packet(1, 0, other)}})
    EXPECT_FALSE(read_punch_packet(d, kToken)) << name;
}

TEST(P2pPunch, PeerRule) {
  struct Case {
    const char* address;
    unsigned short port;
    bool normal;
    bool loopback;
  };
  const Case cases[] = {
      {"198.51.100.7", 40000, true, false}, {"198.51.100.7", 0, false, false},
      {"198.18.0.5", 1, true, false},       {"240.1.2.3", 1, true, false},
      {"255.255.255.255", 1, false, false}, {"0.0.0.0", 1, false, false},
      {"0.1.2.3", 1, false, false},         {"127.0.0.1", 1, false, true},
      {"169.254.3.4", 1, false, false},     {"224.0.0.9", 1, false, false},
      {"10.0.0.5", 1, true, false},         {"2001:db8::1", 1, true, false},
      {"fd00::1", 1, false, false},         {"fe80::1", 1, false, false},
      {"::1", 1, false, true},              {"::1", 0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usable_peer(ep(c.address, c.port), false), c.normal) << c.address << ":" << c.port;
    EXPECT_EQ(usable_peer(ep(c.address, c.port), true), c.loopback) << c.address << ":" << c.port;
  }
}

TEST(P2pPunch, PeersSkipBadEntriesAndStopAtSixteen) {
  std::vector<udp::endpoint> at = {ep("169.254.1.1", 5), ep("10.0.0.1", 5), ep("127.0.0.1", 5)};
  for (int i = 2; i <= 30; ++i) at.push_back(ep("10.0.0." + std::to_string(i), 5));
  auto peers = punch_peers(at, false);
  ASSERT_EQ(peers.size(), 16u);
  EXPECT_EQ(peers.front(), ep("10.0.0.1", 5));
  EXPECT_EQ(peers.back(), ep("10.0.0.16", 5));
  EXPECT_EQ(punch_peers(at, true), std::vector<udp::endpoint>{ep("127.0.0.1", 5)});
}

// Records what a Puncher sends.
struct Sent {
  std::vector<std::pair<Bytes, udp::endpoint>> out;
  Puncher::Send fn() {
    return [this](std::span<const std::uint8_t> d, const udp::endpoint& to) {
      out.emplace_back(Bytes(d.begin(), d.end()), to);
    };
  }
};

const Clock::time_point T0{};

TEST(P2pPunch, ProbesAreAnsweredAndUnknownSendersLearned) {
  Sent sent;
  Puncher p({ep("203.0.113.1", 1000)}, kToken, false, T0);
  ASSERT_TRUE(p.on_tick(T0, sent.fn()));
  ASSERT_EQ(sent.out.size(), 1u);
  EXPECT_EQ(sent.out[0].first, packet(1, 0));

  sent.out.clear();
  p.on_datagram(packet(1, 77), ep("198.51.100.7", 40000), T0 + 10ms, sent.fn());
  ASSERT_EQ(sent.out.size(), 2u);
  EXPECT_EQ(sent.out[0], std::pair(packet(2, 77), ep("198.51.100.7", 40000)));  // the reply
  EXPECT_EQ(sent.out[1], std::pair(packet(1, 1), ep("198.51.100.7", 40000)));   // our own probe
  EXPECT_EQ(p.peers().size(), 2u);

  // Known now: answered again, not probed apart from the ticks.
  sent.out.clear();
  p.on_datagram(packet(1, 78), ep("198.51.100.7", 40000), T0 + 20ms, sent.fn());
  EXPECT_EQ(sent.out.size(), 1u);

  // Senders failing the peer rule get nothing.
  sent.out.clear();
  p.on_datagram(packet(1, 1), ep("169.254.3.4", 40000), T0 + 30ms, sent.fn());
  p.on_datagram(packet(1, 1), ep("127.0.0.1", 40000), T0 + 30ms, sent.fn());
  p.on_datagram(packet(1, 1, PunchToken{}), ep("198.51.100.9", 1), T0 + 30ms, sent.fn());
  p.on_datagram(packet(3, 1), ep("198.51.100.9", 1), T0 + 30ms, sent.fn());
  EXPECT_TRUE(sent.out.empty());
  EXPECT_EQ(p.peers().size(), 2u);

  // Every tick probes every peer with the same sequence number.
  ASSERT_TRUE(p.on_tick(T0 + 100ms, sent.fn()));
  ASSERT_EQ(sent.out.size(), 2u);
  EXPECT_EQ(sent.out[0].first, packet(1, 2));
  EXPECT_EQ(sent.out[1].first, packet(1, 2));
}

TEST(P2pPunch, LoopbackModeTakesPartOnlyOnLoopback) {
  Sent sent;
  Puncher p({ep("10.0.0.1", 5), ep("127.0.0.1", 5), ep("::1", 6), ep("2001:db8::1", 7)}, kToken,
            true, T0);
  EXPECT_EQ(p.peers(), (std::vector<udp::endpoint>{ep("127.0.0.1", 5), ep("::1", 6)}));
  p.on_datagram(packet(1, 0), ep("10.0.0.9", 1), T0, sent.fn());
  EXPECT_TRUE(sent.out.empty());
  p.on_datagram(packet(1, 0), ep("127.0.0.9", 1), T0, sent.fn());
  EXPECT_EQ(sent.out.size(), 2u);  // answered and learned
}

TEST(P2pPunch, LearnedPeersStopAtThirtyTwo) {
  Sent sent;
  Puncher p({}, kToken, false, T0);
  for (int i = 1; i <= 33; ++i) {
    sent.out.clear();
    p.on_datagram(packet(1, 0), ep("198.51.100." + std::to_string(i), 1), T0, sent.fn());
    EXPECT_EQ(sent.out.size(), i <= 32 ? 2u : 1u) << i;  // the 33rd only gets its reply
  }
  EXPECT_EQ(p.peers().size(), 32u);
}

TEST(P2pPunch, RepliesMeasureTheSmallestRoundTrip) {
  Sent sent;
  const auto a = ep("203.0.113.1", 1000);
  const auto nat = ep("203.0.113.1", 1999);  // a NAT answering from another port
  Puncher p({a}, kToken, false, T0);
  p.on_tick(T0, sent.fn());           // seq 0 at 0 ms
  p.on_tick(T0 + 100ms, sent.fn());   // seq 1 at 100 ms
  p.on_datagram(packet(2, 0), a, T0 + 40ms, sent.fn());
  p.on_datagram(packet(2, 1), a, T0 + 125ms, sent.fn());
  p.on_datagram(packet(2, 2), a, T0 + 130ms, sent.fn());  // never sent: ignored
  p.on_datagram(packet(2, 9), nat, T0 + 101ms, sent.fn());
  auto best = p.best();
  ASSERT_TRUE(best);
  EXPECT_EQ(best->remote, a);
  EXPECT_EQ(best->rtt, 25ms);
  p.on_datagram(packet(2, 1), nat, T0 + 110ms, sent.fn());
  EXPECT_EQ(p.best()->remote, nat);
  EXPECT_EQ(p.best()->rtt, 10ms);
}

TEST(P2pPunch, EndRules) {
  // First reply at 120 ms: the tick at 200 ms sets the mark, the punch ends
  // at the first tick after 600 ms.
  {
    Sent sent;
    Puncher p({ep("203.0.113.1", 1)}, kToken, false, T0);
    std::vector<int> ran;
    for (int ms = 0; ms <= 1000; ms += 100) {
      if (ms == 200) p.on_datagram(packet(2, 1), ep("203.0.113.1", 1), T0 + 120ms, sent.fn());
      if (!p.on_tick(T0 + std::chrono::milliseconds(ms), sent.fn())) break;
      ran.push_back(ms);
    }
    EXPECT_EQ(ran.back(), 600);
  }
  // Without replies: a pass every 100 ms until the first tick after 5 s.
  {
    Sent sent;
    Puncher p({ep("203.0.113.1", 1)}, kToken, false, T0);
    int passes = 0;
    for (int ms = 0; ms <= 6000; ms += 100) {
      if (!p.on_tick(T0 + std::chrono::milliseconds(ms), sent.fn())) break;
      ++passes;
    }
    EXPECT_EQ(passes, 51);
    EXPECT_FALSE(p.best());
  }
}

TEST(P2pPunch, TwoPunchersOnLoopbackFindEachOther) {
  asio::io_context io;
  auto a = PathSockets::open(io.get_executor());
  auto b = PathSockets::open(io.get_executor());
  ASSERT_TRUE(a && b);
  const auto a_at = ep("127.0.0.1", a->v4_port());
  const auto b_at = ep("127.0.0.1", b->v4_port());
  // b also lists addresses that never answer and one the peer rule refuses.
  std::vector<udp::endpoint> b_cands = {ep("127.0.0.1", 1), ep("169.254.0.1", 9), b_at};
  if (b->v6_port()) b_cands.push_back(ep("::1", *b->v6_port()));
  const PunchTimings t{.tick = 20ms, .give_up = 1s, .settle = 80ms, .writable = 25ms};
  using namespace boost::asio::experimental::awaitable_operators;
  const std::vector<udp::endpoint> a_cands = {a_at};
  const auto start = Clock::now();
  auto [best_a, best_b] = run(io, [&]() -> asio::awaitable<std::tuple<std::optional<BestPath>,
                                                                      std::optional<BestPath>>> {
    co_return co_await (punch_holes(*a, b_cands, kToken, true, t) &&
                        punch_holes(*b, a_cands, kToken, true, t));
  });
  ASSERT_TRUE(best_a);
  ASSERT_TRUE(best_b);
  // Either family may win: a also probes b's IPv6 candidate, and b learns
  // a's IPv6 socket from those probes.
  const auto a_v6 = ep("::1", a->v6_port().value_or(0));
  const auto b_v6 = ep("::1", b->v6_port().value_or(0));
  EXPECT_TRUE(best_a->remote == b_at || best_a->remote == b_v6) << best_a->remote;
  EXPECT_TRUE(best_b->remote == a_at || best_b->remote == a_v6) << best_b->remote;
  EXPECT_LT(Clock::now() - start, 800ms);  // ended by the settle rule, not by giving up
}

TEST(P2pPunch, DifferentTokensNeverMeet) {
  asio::io_context io;
  auto a = PathSockets::open(io.get_executor());
  auto b = PathSockets::open(io.get_executor());
  ASSERT_TRUE(a && b);
  PunchToken other = kToken;
  other[0] ^= 1;
  const PunchTimings t{.tick = 20ms, .give_up = 200ms, .settle = 80ms, .writable = 25ms};
  using namespace boost::asio::experimental::awaitable_operators;
  const std::vector<udp::endpoint> to_b = {ep("127.0.0.1", b->v4_port())};
  const std::vector<udp::endpoint> to_a = {ep("127.0.0.1", a->v4_port())};
  auto [x, y] = run(io, [&]() -> asio::awaitable<std::tuple<std::optional<BestPath>,
                                                            std::optional<BestPath>>> {
    co_return co_await (punch_holes(*a, to_b, kToken, true, t) &&
                        punch_holes(*b, to_a, other, true, t));
  });
  EXPECT_FALSE(x);
  EXPECT_FALSE(y);
}

}  // namespace
}  // namespace velbrook::p2p

namespace velbrook::p2p {
namespace {

// Two punchers joined by a simulated network: every datagram takes
// `latency`, a share `loss` of them is lost (a fixed pseudo-random
// sequence), and B sits behind a NAT that shows it from another port than
// the one it listed.
struct Network {
  struct InFlight {
    Clock::time_point at;
    Bytes data;
    udp::endpoint from, to;
  };
  std::vector<InFlight> flight;
  std::uint32_t seed = 12345;
  double loss = 0;
  Clock::duration latency = 10ms;
  Clock::time_point now = T0;

  Puncher::Send sender(udp::endpoint from) {
    return [this, from](std::span<const std::uint8_t> d, const udp::endpoint& to) {
      seed = seed * 1664525u + 1013904223u;
      if ((seed >> 8) / double(1u << 24) < loss) return;
      flight.push_back({now + latency, Bytes(d.begin(), d.end()), from, to});
    };
  }
};

struct PairOutcome {
  std::optional<BestPath> a, b;
};

PairOutcome punch_pair(double loss) {
  const auto a_at = ep("203.0.113.1", 1000);
  const auto b_listed = ep("198.51.100.2", 2000);
  const auto b_real = ep("198.51.100.2", 2999);
  Network net;
  net.loss = loss;
  Puncher a({b_listed}, kToken, false, T0);
  Puncher b({a_at}, kToken, false, T0);
  bool a_on = true, b_on = true;
  auto next_tick = T0;
  while ((a_on || b_on) && net.now < T0 + 10s) {
    if (net.now >= next_tick) {
      if (a_on) a_on = a.on_tick(net.now, net.sender(a_at));
      if (b_on) b_on = b.on_tick(net.now, net.sender(b_real));
      next_tick += 100ms;
    }
    std::vector<Network::InFlight> due;
    for (auto it = net.flight.begin(); it != net.flight.end();) {
      if (it->at <= net.now) {
        due.push_back(std::move(*it));
        it = net.flight.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& d : due) {
      if (d.to == a_at && a_on) a.on_datagram(d.data, d.from, net.now, net.sender(a_at));
      if (d.to == b_real && b_on) b.on_datagram(d.data, d.from, net.now, net.sender(b_real));
    }
    net.now += 1ms;
  }
  return {a.best(), b.best()};
}

TEST(P2pPunch, ThroughANatThatShowsAnotherPortAndLosesDatagrams) {
  for (double loss : {0.0, 0.3, 0.5}) {
    auto r = punch_pair(loss);
    ASSERT_TRUE(r.a && r.b) << "loss " << loss;
    // A learned B's real address from B's probes; B reached A directly.
    EXPECT_EQ(r.a->remote, ep("198.51.100.2", 2999)) << loss;
    EXPECT_EQ(r.b->remote, ep("203.0.113.1", 1000)) << loss;
    EXPECT_EQ(r.a->rtt, 20ms) << loss;
    EXPECT_EQ(r.b->rtt, 20ms) << loss;
  }
}

}  // namespace
}  // namespace velbrook::p2p
