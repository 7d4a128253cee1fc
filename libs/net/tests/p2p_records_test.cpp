#include "velbrook/p2p/records.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace velbrook::p2p {
namespace {

TEST(SocketAddr, TextForms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"192.0.2.1:40001", "192.0.2.1:40001"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[2001:db8:0:0:0:0:0:5]:40001", "[2001:db8::5]:40001"},
      {"[2001:DB8::5]:1", "[2001:db8::5]:1"},
      {"[::]:7", "[::]:7"},
      {"[::1]:7", "[::1]:7"},
      {"[1::]:7", "[1::]:7"},
      {"[2001:db8:0:1:0:0:0:1]:9", "[2001:db8:0:1::1]:9"},      // the longer run
      {"[2001:db8:0:0:1:0:0:1]:9", "[2001:db8::1:0:0:1]:9"},    // the first of equal runs
      {"[2001:db8:0:1:1:1:1:1]:9", "[2001:db8:0:1:1:1:1:1]:9"},  // one zero group stays
      {"[::ffff:192.0.2.1]:5", "[::ffff:192.0.2.1]:5"},
      {"[fe80::1%3]:5", "[fe80::1%3]:5"},
      {"[fe80::1%0]:5", "[fe80::1]:5"},
  };
  for (const auto& [in, out] : cases) {
    auto a = SocketAddr::parse(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->to_string(), out) << in;
    EXPECT_EQ(SocketAddr::parse(a->to_string()), a) << in;
  }
  for (std::string_view bad : {"localhost:80", "example.com:443", "1.2.3.4", "1.2.3:4", "1.2.3.4:65536",
                               "1.2.3.4:-1", "1.2.3.4:", "1.2.3.4: 1", "01.2.3.4:1", "[::1]", "::1:80",
                               "[::1]80", "[fe80::1%eth0]:5", "[fe80::1%]:5", "[fe80::1%4294967296]:5",
                               "[1.2.3.4]:5", "[]:1", "", " 1.2.3.4:1"}) {
    EXPECT_EQ(SocketAddr::parse(bad), std::nullopt) << bad;
  }
}

TEST(P2pOffer, Written) {
  P2pOffer o;
  for (int i = 0; i < 16; ++i) o.secret[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(o.serialize(), R"({"secret":[0,17,34,51,68,85,102,119,136,153,170,187,204,221,238,255],"at":[]})");
  o.at = {*SocketAddr::parse("[2001:db8:0:0:0:0:0:5]:40001"), SocketAddr::ipv4({10, 0, 0, 2}, 5000)};
  const std::string text = o.serialize();
  EXPECT_NE(text.find(R"("at":["[2001:db8::5]:40001","10.0.0.2:5000"])"), std::string::npos) << text;
  auto back = P2pOffer::deserialize(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, o);
  EXPECT_EQ(P2pOffer::deserialize(R"({"secret":[1,2],"at":[]})").error().text(),
            "invalid length 2, expected an array of length 16 at line 1 column 15");
}

struct Case {
  std::string text;
  std::string want;
};

std::string outcome(std::string_view text) {
  auto a = Answer::deserialize(text);
  if (!a) return a.error().text();
  std::string s = std::to_string(a->at.size()) + " at, pin";
  for (auto b : a->pin) s += " " + std::to_string(b);
  return s;
}

TEST(Answer, Reading) {
  const Case cases[] = {
      {R"({"at":["1.2.3.4:5"],"pin":[48,130]})", "1 at, pin 48 130"},
      {R"({"pin":[1],"extra":{"a":[null]},"at":[]})", "0 at, pin 1"},
      {R"({"at":[],"pin":[]} )", "0 at, pin"},
      {R"([["[fe80::1%2]:9"],[0]])", "1 at, pin 0"},
      {R"({"at":[]})", "missing field `pin` at line 1 column 9"},
      {R"({"pin":[]})", "missing field `at` at line 1 column 10"},
      {R"({"at":[],"at":[],"pin":[]})", "duplicate field `at` at line 1 column 13"},
      {R"([["1.2.3.4:5"]])", "invalid length 1, expected struct Answer with 2 elements at line 1 column 15"},
      {R"([[],[],[]])", "trailing characters at line 1 column 8"},
      {R"("answer")", R"(invalid type: string "answer", expected struct Answer at line 1 column 8)"},
      {R"({"at":[7],"pin":[]})", "invalid type: integer `7`, expected socket address at line 1 column 8"},
      {R"({"at":["host.example:443"],"pin":[]})", "invalid socket address syntax at line 1 column 25"},
      {R"({"at":["[fe80::1%eth0]:5"],"pin":[]})", "invalid socket address syntax at line 1 column 25"},
      {R"({"at":[],"pin":[255,256]})", "invalid value: integer `256`, expected u8 at line 1 column 23"},
      {R"({"at":[],"pin":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 18"},
      {R"({"at":[],"pin":["a"]})", R"(invalid type: string "a", expected u8 at line 1 column 19)"},
      {R"({"at":[],"pin":[1.0]})", "invalid type: floating point `1.0`, expected u8 at line 1 column 19"},
      {R"({"at":"1.2.3.4:5","pin":[]})", R"(invalid type: string "1.2.3.4:5", expected a sequence at line 1 column 17)"},
      {R"({"at":[],"pin":[]}x)", "trailing characters at line 1 column 19"},
      {R"({"at":[],"pin":[]})" "\n{}", "trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

TEST(Answer, RoundTrip) {
  Answer a;
  a.at = {*SocketAddr::parse("[fe80::1%7]:443"), *SocketAddr::parse("203.0.113.9:1"),
          *SocketAddr::parse("[::ffff:1.2.3.4]:2")};
  for (int i = 0; i < 600; ++i) a.pin.push_back(static_cast<std::uint8_t>(i * 7));
  auto back = Answer::deserialize(a.serialize());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, a);
  EXPECT_EQ(Answer{}.serialize(), R"({"at":[],"pin":[]})");
}

SocketAddr random_addr(std::mt19937& rng) {
  const auto port = static_cast<std::uint16_t>(rng());
  if (rng() % 2) {
    return SocketAddr::ipv4({static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                             static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())},
                            port);
  }
  // Groups drawn mostly from zero, so that runs of every length occur.
  std::array<std::uint8_t, 16> ip{};
  for (std::size_t g = 0; g < 8; ++g) {
    const std::uint32_t v = rng() % 3 == 0 ? rng() % 0x10000 : 0;
    ip[2 * g] = static_cast<std::uint8_t>(v >> 8);
    ip[2 * g + 1] = static_cast<std::uint8_t>(v);
  }
  return SocketAddr::ipv6(ip, port, rng() % 4 == 0 ? rng() : 0);
}

TEST(Records, RandomRoundTrip) {
  std::mt19937 rng(0x5eed08);
  for (int i = 0; i < 3000; ++i) {
    P2pOffer o;
    for (auto& b : o.secret) b = static_cast<std::uint8_t>(rng());
    Answer a;
    const int n = static_cast<int>(rng() % 17);
    for (int k = 0; k < n; ++k) {
      o.at.push_back(random_addr(rng));
      a.at.push_back(random_addr(rng));
      a.pin.push_back(static_cast<std::uint8_t>(rng()));
    }
    auto ob = P2pOffer::deserialize(o.serialize());
    ASSERT_TRUE(ob) << ob.error().text() << " " << o.serialize();
    ASSERT_EQ(*ob, o) << o.serialize();
    auto ab = Answer::deserialize(a.serialize());
    ASSERT_TRUE(ab) << ab.error().text() << " " << a.serialize();
    ASSERT_EQ(*ab, a) << a.serialize();
    // The compressed form is the one the C library writes, except for the
    // ::/96 addresses, which it writes with a dotted tail.
    for (const auto& addr : o.at) {
      if (!addr.v6 || std::all_of(addr.ip.begin(), addr.ip.begin() + 12, [](auto x) { return x == 0; })) continue;
      char buf[INET6_ADDRSTRLEN];
      ASSERT_TRUE(inet_ntop(AF_INET6, addr.ip.data(), buf, sizeof buf));
      std::string want = "[" + std::string(buf);
      if (addr.scope) want += "%" + std::to_string(addr.scope);
      want += "]:" + std::to_string(addr.port);
      EXPECT_EQ(addr.to_string(), want);
    }
  }
}

}  // namespace
}  // namespace velbrook::p2p
