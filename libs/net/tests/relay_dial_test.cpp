// The staggered dial over several test relays into a running session with a
// computer (relay_host.h) attached to one of them.

#include "relay_host.h"
#include "relay_support.h"

#include <velbrook/relay/dial.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

using namespace velbrook;
using namespace std::chrono_literals;
using relay::RelayError;
using relaytest::Relay;
using relaytest::TestHost;
namespace asio = rt::asio;

constexpr const char* kHost = "box 7";

std::string host_config(const std::string& extra = "") {
  return R"({"openHosts":true,"pickupTimeoutMs":60000,"hosts":{"box 7":{"dialTokens":["grant-1"])" +
         extra + "}}}";
}

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string event_text(const std::optional<net::StreamEvent>& ev) {
  if (!ev) return "none";
  if (auto* d = std::get_if<net::StreamData>(&*ev)) return "data:" + text(d->bytes);
  if (std::holds_alternative<net::StreamClosed>(*ev)) return "closed";
  return "reset:" + std::get<net::StreamReset>(*ev).reason;
}

class RelayDial : public ::testing::Test {
 protected:
  rt::Runtime rt;
  noise::Keypair device = relaytest::fresh_keys();
  noise::Keypair host_key = relaytest::fresh_keys();
  relay::DialOptions opts;

  void SetUp() override {
    opts.connect = relaytest::quick_options();
    opts.connect.timings.ready = 600ms;
    opts.connect.timings.answer = 600ms;
  }

  relay::RelayDial dial_to(const std::string& primary) const {
    relay::RelayDial d;
    d.relay = primary;
    d.host_id = kHost;
    d.dial_token = "grant-1";
    d.payload = bytes(R"({"hello":1})");
    d.device_key = device.private_key;
    d.host_key = host_key.public_key;
    return d;
  }

  std::unique_ptr<TestHost> attach(const Relay& r, relay::RelaySessionOptions s = {}) {
    auto h = std::make_unique<TestHost>(rt.executor(), r.url(), kHost, host_key,
                                        std::vector<noise::Key>{device.public_key}, std::move(s));
    auto ok = rt.block_on(h->ready());
    EXPECT_TRUE(ok && *ok) << "the host did not attach to " << r.url();
    return h;
  }

  // The dial's outcome as the user reads it: "via <relay>" or the text.
  std::string outcome(const relay::RelayDial& d, std::vector<std::string> relays) {
    auto r = rt.block_on_for(relay::dial_relays(d, std::move(relays), opts), 20'000ms);
    if (!r) return "task: " + r.error().text;
    if (!*r) return r->error().to_string();
    return "via " + (*r)->relay;
  }

  // Opens a stream over the session and answers what the echo gave back.
  rt::Awaitable<std::string> round_trip(net::Session& s, std::string greeting, std::string data) {
    auto stream = co_await s.open(bytes(greeting));
    if (!stream) co_return "open: " + stream.error().text();
    auto first = co_await stream->recv();
    auto wrote = co_await stream->write(bytes(data));
    if (!wrote) co_return "write: " + wrote.error().text();
    auto second = co_await stream->recv();
    co_return event_text(first) + " " + event_text(second);
  }
};

TEST_F(RelayDial, StaggeredDialReachesTheComputerAndAStreamRoundTrips) {
  SKIP_WITHOUT_RELAY();
  // The primary relay knows the computer but it never picks up; the next
  // relay has never heard of it; the third has it attached.
  Relay slow(host_config(R"(,"answer":"none")"), "127.0.0.31:0");
  Relay offline("{}", "127.0.0.32:0");
  Relay good(host_config(), "127.0.0.33:0");
  ASSERT_TRUE(slow.up() && offline.up() && good.up()) << good.log();
  auto host = attach(good);

  auto t0 = std::chrono::steady_clock::now();
  auto r = rt.block_on_for(
      relay::dial_relays(dial_to(slow.url() + "/"), {slow.url(), offline.url() + "//", good.url()},
                         opts),
      20'000ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "task failed");
  relay::Dialed dialed = std::move(**r);
  EXPECT_EQ(dialed.relay, good.url());
  // The second relay started one stagger period after the first; its
  // immediate failure started the third at once, not a period later.
  EXPECT_GE(took, opts.connect.timings.stagger);
  EXPECT_LT(took, 2 * opts.connect.timings.stagger + 500ms);
  EXPECT_EQ(host->picked_up(), 1);

  auto echoed = rt.block_on(round_trip(dialed.session, "greet", "ping over the relay"));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "data:greet data:ping over the relay");
  // A second stream, with the largest data one write takes.
  std::string big(60'000, 'z');
  auto again = rt.block_on(round_trip(dialed.session, "second", big));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == "data:second data:" + big) << again->substr(0, 100);
}

TEST_F(RelayDial, MovesAreFollowedAtMostThreeTimes) {
  SKIP_WITHOUT_RELAY();
  Relay good(host_config(), "127.0.0.34:0");
  ASSERT_TRUE(good.up());
  auto host = attach(good);
  Relay mover(host_config(R"(,"movedTo":")" + good.url() + R"(//")"), "127.0.0.35:0");
  ASSERT_TRUE(mover.up());
  EXPECT_EQ(outcome(dial_to(mover.url()), {}), "via " + good.url());

  // Two relays sending the dial back and forth: three moves, then offline.
  Relay a("{}", "127.0.0.36:0"), b("{}", "127.0.0.37:0");
  ASSERT_TRUE(a.up() && b.up());
  a.control(R"({"op":"host","host":"box 7","config":{"movedTo":")" + b.url() + R"("}})");
  b.control(R"({"op":"host","host":"box 7","config":{"movedTo":")" + a.url() + R"("}})");
  EXPECT_EQ(outcome(dial_to(a.url()), {}), "the computer is offline");
  // A move to the relay that answered it, or to a plain relay off this
  // machine, counts as offline.
  a.control(R"({"op":"host","host":"box 7","config":{"movedTo":")" + a.url() + R"("}})");
  EXPECT_EQ(outcome(dial_to(a.url()), {}), "the computer is offline");
  a.control(R"({"op":"host","host":"box 7","config":{"movedTo":"ws://192.0.2.1:80"}})");
  EXPECT_EQ(outcome(dial_to(a.url()), {}), "the computer is offline");
}

TEST_F(RelayDial, RelayListsAreQueued) {
  SKIP_WITHOUT_RELAY();
  Relay good(host_config(), "127.0.0.38:0");
  Relay offline("{}", "127.0.0.39:0");
  ASSERT_TRUE(good.up() && offline.up());
  auto host = attach(good);
  Relay lister(host_config(R"(,"relays":[" )" + offline.url() + R"(/ ","ws://relay.example",")" +
                           good.url() + R"("])"),
               "127.0.0.40:0");
  ASSERT_TRUE(lister.up());
  EXPECT_EQ(outcome(dial_to(lister.url()), {}), "via " + good.url());

  // A list whose relays all say offline: the relay list's own answer.
  lister.control(R"({"op":"host","host":"box 7","config":{"relays":[")" + offline.url() + R"("]}})");
  EXPECT_EQ(outcome(dial_to(lister.url()), {}), "the relay is not available right now");
}

TEST(RelayQueue, WhichCandidatesAreQueued) {
  struct Case {
    const char* first;
    std::vector<std::string> candidates;
    std::vector<std::string> tried;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"wss://a", {"wss://b/", "wss://b", "ws://127.0.0.1:1", "wss://a//", "http://c"}, {"wss://a"},
       {"wss://b"}},
      {"ws://127.0.0.1:1",
       {"ws://127.0.0.2:2/", "ws://localhost:3", "ws://relay.example", "ws://10.0.0.1:4",
        "wss://d", "ws://[::1]:5"},
       {"ws://127.0.0.1:1"},
       {"ws://127.0.0.2:2", "ws://localhost:3", "wss://d", "ws://[::1]:5"}},
      {"wss://a", {"wss://x", "wss://y"}, {"wss://a", "wss://x"}, {"wss://y"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> queue;
    relay::queue_relays(c.first, c.candidates, c.tried, queue);
    EXPECT_EQ(queue, c.want) << c.first;
  }
  // Nothing already queued is queued twice.
  std::vector<std::string> queue{"wss://q"};
  relay::queue_relays("wss://a", {"wss://q/", "wss://r"}, {"wss://a"}, queue);
  EXPECT_EQ(queue, (std::vector<std::string>{"wss://q", "wss://r"}));
}

TEST_F(RelayDial, TheMostTellingFailureIsAnswered) {
  SKIP_WITHOUT_RELAY();
  asio::io_context io;
  asio::ip::tcp::acceptor closed_port(io, {asio::ip::make_address("127.0.0.41"), 0});
  std::string refusing = "ws://127.0.0.41:" + std::to_string(closed_port.local_endpoint().port());
  closed_port.close();
  Relay never(host_config(R"(,"answer":"none")"), "127.0.0.42:0");
  Relay good(host_config(), "127.0.0.43:0");
  Relay echo(R"({"hosts":{"box 7":{"answer":"echo","dialTokens":"any"}}})", "127.0.0.44:0");
  ASSERT_TRUE(never.up() && good.up() && echo.up());
  auto host = attach(good);
  const std::string refused = "cannot connect to the relay (Connection refused)";

  // The primary relay's failure wins whenever it comes; another relay's
  // never replaces it.
  EXPECT_EQ(outcome(dial_to(refusing), {never.url()}), refused);
  EXPECT_EQ(outcome(dial_to(never.url()), {refusing}), "timed out waiting for the relay");

  // Refused credentials end the dial at once, whatever else is queued.
  auto bad_token = dial_to(good.url());
  bad_token.dial_token = "grant-2";
  EXPECT_EQ(outcome(bad_token, {never.url()}), "the relay refused the credentials");

  // The computer refuses a device it does not know, and a dial with the
  // wrong key for the computer.
  auto stranger = dial_to(good.url());
  stranger.device_key = relaytest::fresh_keys().private_key;
  EXPECT_EQ(outcome(stranger, {}),
            "the computer did not accept this device (or the key is wrong)");
  auto wrong_key = dial_to(good.url());
  wrong_key.host_key = relaytest::fresh_keys().public_key;
  EXPECT_EQ(outcome(wrong_key, {}),
            "the computer did not accept this device (or the key is wrong)");
  EXPECT_EQ(host->refused(), 2);
  // A relay that echoes the hello gives no valid answer.
  EXPECT_EQ(outcome(dial_to(echo.url()), {}),
            "the computer did not accept this device (or the key is wrong)");
  // An answer that does not come in time.
  echo.control(R"({"op":"set","config":{"forwardDelayMs":3000}})");
  EXPECT_EQ(outcome(dial_to(echo.url()), {}), "timed out waiting for the computer's answer");

  // A plain relay off this machine is refused before any connection.
  EXPECT_EQ(outcome(dial_to("ws://192.0.2.1:80"), {}), "the relay address must use wss");
  // A relay that sends something other than the ready notice.
  echo.control(R"({"op":"set","config":{"forwardDelayMs":0,"dial":{"readyText":"{\"t\":\"busy\"}"}}})");
  EXPECT_EQ(outcome(dial_to(echo.url()), {good.url()}),
            "unexpected message from the relay: {\"t\":\"busy\"}");
  // The dial token never shows in a failure's text or the relay's log.
  EXPECT_THAT(good.log(), ::testing::Not(::testing::HasSubstr("grant-1")));
}

TEST_F(RelayDial, TheRelayClosingWith1008EndsTheSession) {
  SKIP_WITHOUT_RELAY();
  Relay good(host_config(), "127.0.0.45:0");
  ASSERT_TRUE(good.up());
  auto host = attach(good);
  auto r = rt.block_on_for(relay::dial_relays(dial_to(good.url()), {}, opts), 20'000ms);
  ASSERT_TRUE(r && *r);
  relay::Dialed dialed = std::move(**r);
  auto got = rt.block_on([&]() -> rt::Awaitable<std::string> {
    auto stream = co_await dialed.session.open(bytes("hold"));
    if (!stream) co_return "open failed";
    auto first = co_await stream->recv();
    good.control(R"({"op":"close","conn":"*","code":1008,"reason":"policy","side":"dialer"})");
    auto ev = co_await rt::with_deadline(stream->recv(), 3s);
    co_return event_text(first) + " " + (ev ? event_text(*ev) : std::string("no end"));
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "data:hold reset:connection closed");
}

TEST_F(RelayDial, AnIdleSessionBehindAPongOnlyRelayOutlivesTheSilenceLimit) {
  SKIP_WITHOUT_RELAY();
  relay::RelaySessionOptions s;
  // The silence rule is looked at on each keepalive tick.
  s.session.timings.silence = 600ms;
  s.session.timings.keepalive = 150ms;
  opts.session = s;
  struct Case {
    const char* relay_settings;
    const char* want;
  };
  const Case cases[] = {
      // Our pings go unanswered; only the relay's own pongs arrive.
      {R"({"keepalive":{"kind":"pong","everyMs":100},"answerPings":false})",
       "data:greet data:after the silence limit"},
      {R"({"keepalive":{"kind":"none","everyMs":100},"answerPings":false})",
       "data:greet reset:peer stopped responding"},
  };
  for (const auto& c : cases) {
    Relay relay(host_config(), "127.0.0.46:0");
    ASSERT_TRUE(relay.up());
    relay.control(std::string(R"({"op":"set","config":)") + c.relay_settings + "}");
    // The computer's end is slower to give up, so that the end seen here is
    // this side's own silence rule, not the computer leaving first.
    relay::RelaySessionOptions patient = s;
    patient.session.timings.silence = 20 * s.session.timings.silence;
    auto host = attach(relay, patient);
    auto r = rt.block_on_for(relay::dial_relays(dial_to(relay.url()), {}, opts), 20'000ms);
    ASSERT_TRUE(r && *r) << c.relay_settings;
    relay::Dialed dialed = std::move(**r);
    auto got = rt.block_on([&]() -> rt::Awaitable<std::string> {
      auto stream = co_await dialed.session.open(bytes("greet"));
      if (!stream) co_return "open: " + stream.error().text();
      auto first = co_await rt::with_deadline(stream->recv(), 3s);
      if (!first) co_return std::string("no answer");
      // Idle for three silence periods.
      co_await rt::steady_clock().sleep(3 * s.session.timings.silence);
      auto wrote = co_await stream->write(bytes("after the silence limit"));
      (void)wrote;  // fails once the session has ended; the reset says why
      auto second = co_await rt::with_deadline(stream->recv(), 3s);
      co_return event_text(*first) + " " + (second ? event_text(*second) : "no answer");
    }());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.relay_settings;
  }
}

}  // namespace

// As root: the relay on an address of a dummy interface in a network
// namespace this test makes; when that address goes, the session ends
// within a few probe periods, long before the silence rule would end it.
TEST(RelayAddressWatchRoot, TheSessionEndsWhenItsLocalAddressGoes) {
  SKIP_WITHOUT_RELAY();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (relaytest::run({"ip", "netns", "list"}) != 0) GTEST_SKIP() << "ip netns does not work here";
  const std::string ns = "vbrelay" + std::to_string(::getpid());
  ASSERT_EQ(relaytest::run({"ip", "netns", "add", ns}), 0);
  struct Remove {
    std::string ns;
    ~Remove() { relaytest::run({"ip", "netns", "del", ns}); }
  } remove{ns};
  int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int inside = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(home, 0);
  ASSERT_GE(inside, 0);
  ASSERT_EQ(::setns(inside, CLONE_NEWNET), 0);
  ::close(inside);
  // This thread (and what it starts) is inside until the end of the test.
  struct Back {
    int fd;
    ~Back() {
      (void)::setns(fd, CLONE_NEWNET);
      ::close(fd);
    }
  } back{home};
  ASSERT_EQ(relaytest::run({"ip", "link", "set", "lo", "up"}), 0);
  // A dummy interface where the kernel has them, else one end of a veth pair.
  if (relaytest::run({"ip", "link", "add", "vb0", "type", "dummy"}) != 0) {
    ASSERT_EQ(relaytest::run({"ip", "link", "add", "vb0", "type", "veth", "peer", "name", "vb1"}), 0);
    ASSERT_EQ(relaytest::run({"ip", "link", "set", "vb1", "up"}), 0);
  }
  ASSERT_EQ(relaytest::run({"ip", "link", "set", "vb0", "up"}), 0);
  ASSERT_EQ(relaytest::run({"ip", "addr", "add", "10.77.0.1/24", "dev", "vb0"}), 0);

  // Off loopback, so wss with a CA of the test's own.
  relaytest::TestCa ca("IP:10.77.0.1");
  ASSERT_TRUE(ca.ok);
  rt::Runtime rt;
  Relay relay(host_config(), "10.77.0.1:0", &ca);
  ASSERT_TRUE(relay.up()) << relay.log();
  relay::ConnectOptions connect = relaytest::quick_options();
  connect.extra_ca = ca.ca_pem;
  auto device = relaytest::fresh_keys();
  auto host_key = relaytest::fresh_keys();
  relay::RelaySessionOptions s;
  s.probe_period = 200ms;
  s.session.timings.keepalive = 10s;
  s.session.timings.silence = 30s;
  TestHost host(rt.executor(), relay.url(), kHost, host_key, {device.public_key}, s, false,
                connect);
  auto attached = rt.block_on(host.ready());
  ASSERT_TRUE(attached && *attached);
  relay::RelayDial d;
  d.relay = relay.url();
  d.host_id = kHost;
  d.dial_token = "grant-1";
  d.device_key = device.private_key;
  d.host_key = host_key.public_key;
  relay::DialOptions opts;
  opts.connect = connect;
  opts.session = s;
  auto r = rt.block_on_for(relay::dial_relays(d, {}, opts), 20'000ms);
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "task failed");
  relay::Dialed dialed = std::move(**r);
  auto got = rt.block_on([&]() -> rt::Awaitable<std::string> {
    auto stream = co_await dialed.session.open(bytes("here"));
    if (!stream) co_return "open failed";
    auto first = co_await stream->recv();
    // Watched and still there: nothing ends.
    auto early = co_await rt::with_deadline(stream->recv(), 700ms);
    if (early) co_return "ended early: " + event_text(*early);
    relaytest::run({"ip", "addr", "del", "10.77.0.1/24", "dev", "vb0"});
    auto t0 = std::chrono::steady_clock::now();
    auto ev = co_await rt::with_deadline(stream->recv(), 5s);
    auto took = std::chrono::steady_clock::now() - t0;
    if (took > 2s) co_return std::string("ended too late");
    co_return event_text(first) + " " + (ev ? event_text(*ev) : std::string("no end"));
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "data:here reset:connection closed");
}
