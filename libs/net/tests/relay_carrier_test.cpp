// The relay carrier over a real relay socket (the test relay echoing byte
// messages back), and the watch on this end's address.

#include "relay_support.h"

#include <velbrook/relay/carrier.h>
#include <velbrook/relay/connection.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace velbrook;
using namespace std::chrono_literals;
using relaytest::Relay;
namespace asio = rt::asio;

constexpr const char* kEcho = R"({"hosts":{"h1":{"answer":"echo","dialTokens":"any"}}})";

template <class T>
T block(rt::Runtime& rt, rt::Awaitable<T> aw) {
  auto r = rt.block_on_for(std::move(aw), 20'000ms);
  if (!r) throw std::runtime_error("task failed: " + r.error().text);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::string item_text(const net::SourceItem& item) {
  if (auto* m = std::get_if<net::Message>(&item)) return "msg:" + std::string(m->begin(), m->end());
  if (auto* f = std::get_if<net::SourceFailure>(&item)) return "fail:" + f->text;
  return "end";
}

// The next item, or "none" when nothing comes within the limit.
rt::Awaitable<std::string> next_within(net::MessageSource& s, std::chrono::milliseconds d) {
  auto r = co_await rt::with_deadline(s.next(), d);
  co_return r ? item_text(*r) : std::string("none");
}

rt::Awaitable<Result<void, std::string>> send(net::MessageSink& sink, std::string_view m) {
  auto r = sink.start_send(net::Message(m.begin(), m.end()));
  if (!r) co_return r;
  co_return co_await sink.flush();
}

rt::Awaitable<net::Carrier> carrier_to(std::string url, std::optional<relay::AddressWatch> watch = {}) {
  auto a = co_await relay::relay_attempt(url, "h1", std::nullopt, relaytest::quick_options());
  if (!a) throw std::runtime_error(a.error().to_string());
  co_return relay::relay_carrier(std::move(a->socket), std::move(watch));
}

TEST(RelayCarrier, MessagesKeepalivesAndCloses) {
  SKIP_WITHOUT_RELAY();
  Relay relay(kEcho, "127.0.0.21:0");
  ASSERT_TRUE(relay.up()) << relay.log();
  rt::Runtime rt;
  block(rt, [&]() -> rt::Awaitable<void> {
    auto c = co_await carrier_to(relay.url());
    // Byte messages come back unchanged, in order.
    std::string big(70'000, 'b');
    for (std::string m : {"one", "two", "", "three"}) {
      if (!m.empty()) {
        { auto ok_ = co_await send(*c.sink, m); EXPECT_TRUE(ok_); }
      }
    }
    { auto ok_ = co_await send(*c.sink, big); EXPECT_TRUE(ok_); }
    { auto got_ = co_await next_within(*c.source, 2s); EXPECT_EQ(got_, "msg:one"); }
    { auto got_ = co_await next_within(*c.source, 2s); EXPECT_EQ(got_, "msg:two"); }
    { auto got_ = co_await next_within(*c.source, 2s); EXPECT_EQ(got_, "msg:three"); }
    { auto got_ = co_await next_within(*c.source, 2s); EXPECT_EQ(got_, "msg:" + big); }
    // An empty carrier message leaves as a ping; the relay's pong is one
    // empty message.
    { auto ok_ = co_await send(*c.sink, ""); EXPECT_TRUE(ok_); }
    { auto got_ = co_await next_within(*c.source, 2s); EXPECT_EQ(got_, "msg:"); }
    { auto got_ = co_await next_within(*c.source, 200ms); EXPECT_EQ(got_, "none"); }
    EXPECT_THAT(relay.state(), ::testing::HasSubstr(R"("pings":1)"));
    co_return;
  }());

  // Text keepalives and unsolicited pongs each are one empty message.
  for (const char* kind : {"text", "pong", "ping"}) {
    relay.control(std::string(R"({"op":"set","config":{"keepalive":{"kind":")") + kind +
                  R"(","everyMs":50}}})");
    block(rt, [&]() -> rt::Awaitable<void> {
      auto c = co_await carrier_to(relay.url());
      for (int i = 0; i < 3; ++i) { auto got_ = co_await next_within(*c.source, 2s); EXPECT_EQ(got_, "msg:") << kind; }
    }());
  }
  relay.control(R"({"op":"set","config":{"keepalive":{"kind":"none","everyMs":50}}})");

  // A close with 1008 ends the source and sets the end flag; 1000 only ends it.
  for (int code : {1008, 1000, 4000}) {
    block(rt, [&]() -> rt::Awaitable<void> {
      auto c = co_await carrier_to(relay.url());
      relay.control(R"({"op":"close","conn":"*","code":)" + std::to_string(code) + "}");
      { auto got_ = co_await next_within(*c.source, 2s); EXPECT_EQ(got_, "end") << code; }
      EXPECT_EQ(c.end_flag->load(), code == 1008 ? 1u : 0u) << code;
      EXPECT_EQ(c.source->size_hint().second, std::optional<std::size_t>(0));
      { auto got_ = co_await next_within(*c.source, 50ms); EXPECT_EQ(got_, "end"); }
    }());
  }
  // A connection dropped without a close frame ends the source too.
  block(rt, [&]() -> rt::Awaitable<void> {
    auto c = co_await carrier_to(relay.url());
    EXPECT_EQ(c.source->size_hint().second, std::nullopt);
    relay.control(R"({"op":"close","conn":"*","drop":true})");
    auto t = co_await next_within(*c.source, 2s);
    EXPECT_TRUE(t == "end" || t.starts_with("fail:")) << t;
    EXPECT_EQ(c.end_flag->load(), 0u);
  }());
}

TEST(RelayAddressWatch, WhichAddressesAreWatched) {
  auto a = [](const char* s) { return std::optional(asio::ip::make_address(s)); };
  EXPECT_FALSE(relay::watched_address(std::nullopt));
  for (const char* s : {"127.0.0.1", "127.200.0.9", "::1", "fe80::1", "febf::2", "::ffff:127.0.0.1"})
    EXPECT_FALSE(relay::watched_address(a(s))) << s;
  for (const char* s : {"10.0.0.1", "192.168.1.2", "2001:db8::1", "fec0::1", "128.0.0.1"})
    EXPECT_TRUE(relay::watched_address(a(s))) << s;
}

TEST(RelayAddressWatch, ProbeFindsOnlyMissingAddressesGone) {
  EXPECT_FALSE(relay::socket_probe(asio::ip::make_address("127.0.0.1")));
  EXPECT_FALSE(relay::socket_probe(asio::ip::make_address("0.0.0.0")));
  // TEST-NET-1 is on no interface here.
  EXPECT_TRUE(relay::socket_probe(asio::ip::make_address("192.0.2.77")));
}

// A probe that answers from a script, then "present" for ever.
struct ScriptedProbe {
  std::shared_ptr<std::vector<bool>> script;
  std::shared_ptr<std::atomic<std::size_t>> calls = std::make_shared<std::atomic<std::size_t>>(0);
  bool operator()(const asio::ip::address&) const {
    auto i = calls->fetch_add(1);
    return i < script->size() && (*script)[i];
  }
};

TEST(RelayAddressWatch, TwoGoneProbesInARowEndTheSource) {
  SKIP_WITHOUT_RELAY();
  Relay relay(kEcho, "127.0.0.22:0");
  ASSERT_TRUE(relay.up()) << relay.log();
  rt::Runtime rt;
  struct Case {
    std::vector<bool> script;
    const char* local;
    bool ends;
  };
  const Case cases[] = {
      {{true, false, true, false, true, false}, "10.1.2.3", false},
      {{false, true, true}, "10.1.2.3", true},
      {{true, true}, "2001:db8::5", true},
      {{true, true, true}, "127.0.0.1", false},  // loopback: never probed
      {{true, true, true}, "fe80::7", false},
  };
  for (const auto& c : cases) {
    ScriptedProbe probe{std::make_shared<std::vector<bool>>(c.script)};
    relay::AddressWatch w;
    w.local = asio::ip::make_address(c.local);
    w.probe = probe;
    w.period = 20ms;
    block(rt, [&]() -> rt::Awaitable<void> {
      auto carrier = co_await carrier_to(relay.url(), w);
      co_await rt::steady_clock().sleep(400ms);
      if (c.ends) {
        { auto got_ = co_await next_within(*carrier.source, 100ms); EXPECT_EQ(got_, "end") << c.local; }
        EXPECT_EQ(carrier.end_flag->load(), 1u);
        EXPECT_EQ(carrier.source->size_hint().second, std::optional<std::size_t>(0));
        // The end stays the end.
        { auto got_ = co_await next_within(*carrier.source, 100ms); EXPECT_EQ(got_, "end"); }
      } else {
        { auto ok_ = co_await send(*carrier.sink, "still"); EXPECT_TRUE(ok_); }
        { auto got_ = co_await next_within(*carrier.source, 2s); EXPECT_EQ(got_, "msg:still") << c.local; }
        EXPECT_EQ(carrier.end_flag->load(), 0u);
      }
      bool loop = std::string_view(c.local).starts_with("127") ||
                  std::string_view(c.local).starts_with("fe80");
      if (loop) {
        EXPECT_EQ(probe.calls->load(), 0u) << c.local;
      } else {
        EXPECT_GE(probe.calls->load(), c.script.size() < 4 ? 2u : 4u) << c.local;
      }
    }());
  }
}

}  // namespace
