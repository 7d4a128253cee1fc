#include "velbrook/p2p/nat.h"

#include "p2p_support.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace velbrook::p2p {
namespace {

using testing::ep;
using testing::run;
using testing::udp;
using Bytes = std::vector<std::uint8_t>;

const TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A Binding Success Response for `id` with the given attributes.
Bytes answer(const TransactionId& id, const Bytes& attributes, std::uint8_t cookie0 = 0x21) {
  Bytes d(20 + attributes.size());
  d[0] = 0x01, d[1] = 0x01, d[3] = static_cast<std::uint8_t>(attributes.size());
  d[4] = cookie0, d[5] = 0x12, d[6] = 0xA4, d[7] = 0x42;
  for (std::size_t i = 0; i < id.size(); ++i) d[8 + i] = id[i];
  for (std::size_t i = 0; i < attributes.size(); ++i) d[20 + i] = attributes[i];
  return d;
}

Bytes xor_mapped_v4(const udp::endpoint& e) {
  auto a = e.address().to_v4().to_bytes();
  const std::uint16_t port = e.port() ^ 0x2112;
  return {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(a[0] ^ 0x21),
          static_cast<std::uint8_t>(a[1] ^ 0x12), static_cast<std::uint8_t>(a[2] ^ 0xA4),
          static_cast<std::uint8_t>(a[3] ^ 0x42)};
}

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out(a.size() + b.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i];
  for (std::size_t i = 0; i < b.size(); ++i) out[a.size() + i] = b[i];
  return out;
}

TEST(P2pNat, BindingRequestBytes) {
  auto r = binding_request(kId);
  const Bytes expect = {0x00, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42, 1,   2,   3,
                        4,    5,    6,    7,    8,    9,    10,   11,   12,  0x80, 0x22,
                        0x00, 0x08, 'v',  'e',  'l',  'b',  'r',  'o',  'o', 'k'};
  EXPECT_EQ(Bytes(r.begin(), r.end()), expect);
}

TEST(P2pNat, ReadingAnswers) {
  const auto mapped = ep("203.0.113.7", 40123);
  const Bytes good = xor_mapped_v4(mapped);
  TransactionId other = kId;
  other[11] ^= 1;
  const Bytes v6_mapping = {0x00, 0x20, 0x00, 0x14, 0, 2, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                            9,    10,   11,   12,   13, 14, 15, 16};
  const Bytes software = {0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0x00};  // padded to 4
  Bytes wrong_type = answer(kId, good);
  wrong_type[1] = 0x11;  // an error response
  Bytes overlong = answer(kId, cat({0x80, 0x22, 0x00, 0x40}, good));

  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<udp::endpoint> want;
  };
  const Case cases[] = {
      {"plain answer", answer(kId, good), mapped},
      {"wrong magic cookie, right id", answer(kId, good, 0x00), mapped},
      {"id differs in one byte", answer(other, good), std::nullopt},
      {"not a success response", wrong_type, std::nullopt},
      {"IPv6 mapping skipped, then IPv4", answer(kId, cat(v6_mapping, good)), mapped},
      {"IPv6 mapping only", answer(kId, v6_mapping), std::nullopt},
      {"padded attribute before", answer(kId, cat(software, good)), mapped},
      {"first attribute longer than the datagram", overlong, std::nullopt},
      {"header only", answer(kId, {}), std::nullopt},
      {"too short for an id", Bytes{0x01, 0x01, 0x00}, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_binding_answer(c.datagram, kId), c.want) << c.name;
}

TEST(P2pNat, TargetTexts) {
  EXPECT_EQ(literal_target("203.0.113.7:3478"), ep("203.0.113.7", 3478));
  EXPECT_EQ(literal_target("relay.example"), std::nullopt);
  EXPECT_EQ(literal_target("[2001:db8::1]:3478"), std::nullopt);
  EXPECT_EQ(literal_target("203.0.113.7:"), std::nullopt);
  EXPECT_EQ(literal_target("203.0.113.7:70000"), std::nullopt);

  asio::io_context io;
  const std::vector<std::string> texts = {"203.0.113.7:3478", "localhost",
                                          "[2001:db8::1]:3478", "203.0.113.7:3478",
                                          "localhost:3479", "no-such-host.invalid:3478"};
  auto got = run(io, [&]() -> asio::awaitable<std::vector<udp::endpoint>> {
    co_return co_await resolve_targets(texts, Clock::now() + 1500ms);
  });
  EXPECT_EQ(got, (std::vector<udp::endpoint>{ep("203.0.113.7", 3478), ep("127.0.0.1", 3479)}));
}

// An in-process STUN responder on 127.0.0.1: answers each request with the
// sender's address (plus `port_shift`), after `delay`, or stays silent.
class Responder {
 public:
  Responder(asio::io_context& io, bool answers, Clock::duration delay = 0ms, int port_shift = 0)
      : socket_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), answers_(answers),
        delay_(delay), shift_(port_shift) {
    receive();
  }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  std::vector<Clock::time_point> requests;
  void stop() { socket_.close(); }

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(buf_), from_, [this](boost::system::error_code ec,
                                                                 std::size_t n) {
      if (ec) return;
      if (n == kBindingRequestSize && buf_[0] == 0 && buf_[1] == 1) {
        requests.push_back(Clock::now());
        if (answers_) {
          TransactionId id;
          std::memcpy(id.data(), &buf_[8], 12);
          auto mapped = from_;
          mapped.port(static_cast<unsigned short>(mapped.port() + shift_));
          auto d = std::make_shared<Bytes>(answer(id, xor_mapped_v4(mapped)));
          auto t = std::make_shared<asio::steady_timer>(socket_.get_executor(), delay_);
          auto to = from_;
          t->async_wait([this, d, t, to](boost::system::error_code) {
            boost::system::error_code e;
            socket_.send_to(asio::buffer(*d), to, 0, e);
          });
        }
      }
      receive();
    });
  }
  udp::socket socket_;
  bool answers_;
  Clock::duration delay_;
  int shift_;
  std::array<std::uint8_t, 1500> buf_{};
  udp::endpoint from_;
};

const ProbeTimings kShort{.lookups = 150ms, .probe = 600ms, .after_answer = 60ms,
                          .repeat = 100ms, .send = 20ms};

TEST(P2pNat, AnsweredProbeEndsSoonAfterTheFirstAnswerWithOnePass) {
  asio::io_context io;
  Responder stun(io, true, 20ms);
  udp::socket sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto start = Clock::now();
  const std::vector<udp::endpoint> targets = {stun.endpoint()};
  auto mapped = run(io, [&]() -> asio::awaitable<std::vector<udp::endpoint>> {
    auto m = co_await nat_probe(sock, targets, start, kShort);
    stun.stop();
    co_return m;
  });
  const auto took = Clock::now() - start;
  EXPECT_EQ(mapped, std::vector<udp::endpoint>{sock.local_endpoint()});
  EXPECT_EQ(stun.requests.size(), 1u);
  EXPECT_GE(took, 80ms);   // the answer after 20 ms, then the 60 ms wait
  EXPECT_LT(took, 400ms);  // well before the probe's 600 ms limit
}

TEST(P2pNat, SilentServersGetRequestsAgainUntilTheLimit) {
  asio::io_context io;
  Responder a(io, false), b(io, false);
  udp::socket sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto start = Clock::now();
  const std::vector<udp::endpoint> targets = {a.endpoint(), b.endpoint()};
  auto mapped = run(io, [&]() -> asio::awaitable<std::vector<udp::endpoint>> {
    auto m = co_await nat_probe(sock, targets, start, kShort);
    a.stop();
    b.stop();
    co_return m;
  });
  EXPECT_TRUE(mapped.empty());
  EXPECT_GE(Clock::now() - start, 600ms);
  // Passes at about 0, 100, ... 500 ms: every target gets every pass.
  EXPECT_GE(a.requests.size(), 5u);
  EXPECT_LE(a.requests.size(), 6u);
  EXPECT_EQ(a.requests.size(), b.requests.size());
  for (std::size_t i = 1; i < a.requests.size(); ++i)
    EXPECT_GE(a.requests[i] - a.requests[i - 1], 90ms);
}

TEST(P2pNat, MappingsOncePerAddressInArrivalOrder) {
  asio::io_context io;
  Responder same1(io, true, 0ms), same2(io, true, 10ms), shifted(io, true, 30ms, 7);
  udp::socket sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto mine = sock.local_endpoint();
  const std::vector<udp::endpoint> targets = {shifted.endpoint(), same1.endpoint(),
                                              same2.endpoint()};
  auto mapped = run(io, [&]() -> asio::awaitable<std::vector<udp::endpoint>> {
    auto m = co_await nat_probe(sock, targets, Clock::now(), kShort);
    same1.stop(), same2.stop(), shifted.stop();
    co_return m;
  });
  auto moved = mine;
  moved.port(static_cast<unsigned short>(mine.port() + 7));
  EXPECT_EQ(mapped, (std::vector<udp::endpoint>{mine, moved}));
}

TEST(P2pNat, NoTargetsSendNothing) {
  asio::io_context io;
  udp::socket sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto start = Clock::now();
  auto mapped = run(io, [&]() -> asio::awaitable<std::vector<udp::endpoint>> {
    co_return co_await nat_probe(sock, std::vector<udp::endpoint>(), start, kShort);
  });
  EXPECT_TRUE(mapped.empty());
  EXPECT_LT(Clock::now() - start, 100ms);
}

InterfaceSource fake_interfaces(std::vector<Interface> list) {
  return [list] { return std::optional(list); };
}

TEST(P2pNat, GatherPutsMappedFirstThenInterfacesWithoutCopies) {
  asio::io_context io;
  Responder stun(io, true);
  auto stun_text = "127.0.0.1:" + std::to_string(stun.endpoint().port());
  // The mapped address (127.0.0.1 here) equals no interface address; an
  // interface candidate equal to a mapped one would keep the mapped place.
  ProbeSettings settings{.targets = {stun_text, "no-port-here"}, .loopback = false};
  auto source = fake_interfaces({{"veth9", asio::ip::make_address("10.9.9.9")},
                                 {"eth0", asio::ip::make_address("192.168.1.2")},
                                 {"eth0", asio::ip::make_address("2001:db8::2")}});
  auto got = run(io, [&]() -> asio::awaitable<Result<Gathered, std::string>> {
    auto g = co_await gather_candidates(io.get_executor(), settings, kShort, source);
    stun.stop();
    co_return g;
  });
  ASSERT_TRUE(got.has_value()) << got.error();
  const auto p4 = got->sockets.v4_port();
  std::vector<udp::endpoint> want = {ep("127.0.0.1", p4), ep("192.168.1.2", p4)};
  if (auto p6 = got->sockets.v6_port()) want.push_back(ep("2001:db8::2", *p6));
  want.push_back(ep("10.9.9.9", p4));
  EXPECT_EQ(got->candidates, want);
  EXPECT_EQ(stun.requests.size(), 1u);
}

TEST(P2pNat, LoopbackModeProbesNothing) {
  asio::io_context io;
  Responder stun(io, true);
  auto stun_text = "127.0.0.1:" + std::to_string(stun.endpoint().port());
  ProbeSettings settings{.targets = {stun_text}, .loopback = true};
  auto got = run(io, [&]() -> asio::awaitable<Result<Gathered, std::string>> {
    auto g = co_await gather_candidates(io.get_executor(), settings, kShort);
    stun.stop();
    co_return g;
  });
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(stun.requests.empty());
  ASSERT_FALSE(got->candidates.empty());
  EXPECT_EQ(got->candidates.front(), ep("127.0.0.1", got->sockets.v4_port()));
  for (const auto& c : got->candidates) EXPECT_TRUE(c.address().is_loopback()) << c;
}

}  // namespace
}  // namespace velbrook::p2p
