// Opening a relay WebSocket and waiting for the ready notice, against the
// Node test relay.

#include "relay_support.h"

#include <velbrook/relay/connection.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace velbrook;
using namespace std::chrono_literals;
using relay::RelayError;
using relaytest::Relay;
namespace asio = rt::asio;

template <class T>
T block(rt::Runtime& rt, rt::Awaitable<T> aw) {
  auto r = rt.block_on(std::move(aw));
  if (!r) throw std::runtime_error("task failed: " + r.error().text);
  return std::move(*r);
}

// An attempt's outcome as the user would read it: "ok <conn>" or the text.
std::string outcome(const Result<relay::Attempt, RelayError>& r) {
  if (r) return "ok " + r->conn;
  return r.error().to_string();
}

constexpr const char* kEcho = R"({"hosts":{"h1":{"answer":"echo","dialTokens":"any"}}})";

TEST(RelayAddress, TakenApart) {
  struct Case {
    const char* in;
    const char* want;  // "tls host port authority target" or the error text
  };
  const Case cases[] = {
      {"wss://relay.example", "1 relay.example 443 relay.example /"},
      {"ws://127.0.0.1:8080", "0 127.0.0.1 8080 127.0.0.1:8080 /"},
      {"wss://[::1]:9/x?y=1", "1 ::1 9 [::1]:9 /x?y=1"},
      {"wss://[fe80::1]", "1 fe80::1 443 [fe80::1] /"},
      {"ws://h:", "0 h 80 h /"},
      {"wss://h?q", "1 h 443 h /?q"},
      {"wss://", "the relay address has no host"},
      {"wss://:443", "the relay address has no host"},
      {"wss://[]:1", "the relay address has no host"},
      {"https://relay.example", "the relay address must begin with ws:// or wss://"},
      {"wss://h:99999", "invalid port number"},
      {"wss://h:12ab", "invalid port number"},
      {"wss://[::1", "the relay address is not a valid address"},
      {"wss://a b", "the relay address is not a valid address"},
      {"wss://h/x y", "the relay address is not a valid address"},
      {"wss://user@h", "the relay address is not a valid address"},
  };
  for (const auto& c : cases) {
    auto r = relay::parse_relay_address(c.in);
    std::string got = r ? std::to_string(r->tls) + " " + r->host + " " + std::to_string(r->port) +
                              " " + r->authority + " " + r->target
                        : r.error();
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(RelayAddress, LoopbackAndUsable) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "::1", "[::1]"})
    EXPECT_TRUE(relay::is_loopback_host(h)) << h;
  for (const char* h : {"128.0.0.1", "10.0.0.1", "::2", "localhost.example", "", "fe80::1"})
    EXPECT_FALSE(relay::is_loopback_host(h)) << h;
  EXPECT_TRUE(relay::is_usable_relay("wss://relay.example"));
  EXPECT_TRUE(relay::is_usable_relay("ws://127.0.0.3:1"));
  EXPECT_TRUE(relay::is_usable_relay("ws://[::1]:1"));
  EXPECT_FALSE(relay::is_usable_relay("ws://relay.example"));
  EXPECT_FALSE(relay::is_usable_relay("ws://192.0.2.1:1"));
  EXPECT_FALSE(relay::is_usable_relay("wss://"));
}

TEST(RelayAddress, HostIdIsPercentEncodedInTheDialAddress) {
  EXPECT_EQ(relay::dial_address("wss://r", "abc-._~XYZ09"), "wss://r/v1/dial?host=abc-._~XYZ09");
  EXPECT_EQ(relay::dial_address("wss://r", "a b&host=x#\r\nX: 1/ü%+"),
            "wss://r/v1/dial?host=a%20b%26host%3Dx%23%0D%0AX%3A%201%2F%C3%BC%25%2B");
}

TEST(RelayText, CutAndControlCharactersReplaced) {
  EXPECT_EQ(relay::shown_relay_text("plain {\"t\":1}"), "plain {\"t\":1}");
  EXPECT_EQ(relay::shown_relay_text(std::string("a\r\nb\x1b[2J\x7f\0", 10)), "a??b?[2J??");
  std::string long_text(500, 'x');
  auto cut = relay::shown_relay_text(long_text);
  EXPECT_EQ(cut, std::string(200, 'x') + "...");
  // A multi-byte character at the cut is not split.
  std::string utf = std::string(199, 'y') + "\xc3\xbc" + "zzz";
  EXPECT_EQ(relay::shown_relay_text(utf), std::string(199, 'y') + "...");
}

class RelayConnect : public ::testing::Test {
 protected:
  rt::Runtime rt;
  relay::ConnectOptions opts = relaytest::quick_options();

  Result<relay::Attempt, RelayError> attempt(const std::string& relay, const std::string& host,
                                             std::optional<std::string> token = std::nullopt,
                                             relay::ConnectOptions o = {}) {
    if (o.timings.ready == relay::Timings{}.ready) o = opts;
    return block(rt, relay::relay_attempt(relay, host, std::move(token), o));
  }
};

TEST_F(RelayConnect, EveryRefusedUpgradeByStatusAndHeaders) {
  SKIP_WITHOUT_RELAY();
  Relay relay(kEcho, "127.0.0.2:0");
  ASSERT_TRUE(relay.up()) << relay.log();
  struct Case {
    std::string refuse;  // the relay's refusal: status and header lines
    std::string want;
  };
  const Case cases[] = {
      {R"({"status":401})", "the relay refused the credentials"},
      {R"({"status":403})", "the relay did not complete the connection (HTTP 403)"},
      {R"({"status":500})", "the relay did not complete the connection (HTTP 500)"},
      {R"({"status":400})", "the relay did not complete the connection (HTTP 400)"},
      {R"({"status":429})", "the relay is not available right now"},
      {R"({"status":502})", "the relay is not available right now"},
      {R"({"status":503})", "the relay is not available right now"},
      {R"({"status":504})", "the relay is not available right now"},
      {R"({"status":404})", "the computer is offline"},
      {R"({"status":404,"headers":["velbrook-relays: wss://a"]})", "the computer is offline"},
      {R"({"status":404,"headers":["velbrook-relay: wss://other.example//"]})",
       "the computer is connected to another relay (wss://other.example)"},
      {R"({"status":404,"headers":["velbrook-relay: \u00e9wss://x"]})", "the computer is offline"},
      {R"({"status":404,"headers":["velbrook-relay:"]})",
       "the relay cannot tell where the computer is"},
  };
  for (const auto& c : cases) {
    relay.control(R"({"op":"set","config":{"refuse":)" + c.refuse + "}}");
    EXPECT_EQ(outcome(attempt(relay.url(), "h1")), c.want) << c.refuse;
  }

  // Moves and relay lists carry what the dial needs.
  relay.control(R"({"op":"set","config":{"refuse":{"status":404,"headers":)"
                R"(["velbrook-relay: wss://b.example///"]}}})");
  auto moved = attempt(relay.url(), "h1");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), RelayError::moved("wss://b.example"));
  relay.control(R"({"op":"set","config":{"refuse":{"status":404,"headers":)"
                R"(["velbrook-relay: ","velbrook-relays:  wss://a.example/ , ,wss://b.example,"]}}})");
  auto listed = attempt(relay.url(), "h1");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), RelayError::unlocated({"wss://a.example/", "wss://b.example"}));
  relay.control(R"({"op":"set","config":{"refuse":{"status":404,"headers":["velbrook-relay:"]}}})");
  auto empty = attempt(relay.url(), "h1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), RelayError::unlocated({}));

  relay.control(R"({"op":"set","config":{"refuse":null}})");
  EXPECT_THAT(outcome(attempt(relay.url(), "h1")), ::testing::StartsWith("ok "));
}

TEST_F(RelayConnect, EveryWayTheReadyWaitEnds) {
  SKIP_WITHOUT_RELAY();
  Relay relay(kEcho, "127.0.0.3:0");
  ASSERT_TRUE(relay.up()) << relay.log();
  std::string long_text(400, 'q');
  struct Case {
    std::string dial;  // the relay's dial script
    std::string want;
  };
  const Case cases[] = {
      {R"({"ready":"send","connId":"c0ffee"})", "ok c0ffee"},
      {R"({"ready":"close","closeReason":"host unreachable"})", "the computer is offline"},
      {R"({"ready":"close","closeReason":"host did not answer"})",
       "timed out waiting for the computer to pick up"},
      {R"({"ready":"close","closeReason":"host unreachable "})",
       "waiting for the relay to pair us: relay closed the connection"},
      {R"({"ready":"close","closeReason":"bye","closeCode":1008})",
       "waiting for the relay to pair us: relay closed the connection"},
      {R"({"ready":"close","closeCode":null})",
       "waiting for the relay to pair us: relay closed the connection"},
      {R"({"ready":"drop"})", "waiting for the relay to pair us: relay closed the connection"},
      {R"({"ready":"never"})", "timed out waiting for the relay"},
      {R"({"readyText":"{\"t\":\"ready\"}"})", "ok "},
      {R"({"readyText":"{\"t\":\"ready\",\"conn\":7,\"x\":1}"})", "ok "},
      {R"({"readyText":"{\"t\":\"other\"}"})",
       "unexpected message from the relay: {\"t\":\"other\"}"},
      {R"({"readyText":"[\"ready\"]"})", "unexpected message from the relay: [\"ready\"]"},
      {R"({"readyText":"\u001b[31m\nred"})",
       "unexpected message from the relay: expected value at line 1 column 1"},
      {R"({"readyText":"{\"t\":\"x\",\"pad\":\")" + long_text + R"(\"}"})",
       "unexpected message from the relay: {\"t\":\"x\",\"pad\":\"" +
           std::string(200 - 16, 'q') + "..."},
      // Byte messages, pings and pongs before the notice are passed over.
      {R"({"before":[{"binary":"0102"},{"ping":"p"},{"pong":""}],"connId":"c1"})", "ok c1"},
      {R"({"before":[{"text":"hello"}]})", "unexpected message from the relay: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    relay.control(R"({"op":"set","config":{"dial":)" + c.dial + "}}");
    EXPECT_EQ(outcome(attempt(relay.url(), "h1")), c.want) << c.dial;
  }
}

TEST_F(RelayConnect, PingsKeepTheReadyWaitGoingUntilTheCallersDeadline) {
  SKIP_WITHOUT_RELAY();
  Relay relay(R"({"hosts":{"h1":{"answer":"echo","dialTokens":"any"}},)"
              R"("dial":{"ready":"never","preReadyPingMs":100}})",
              "127.0.0.4:0");
  ASSERT_TRUE(relay.up()) << relay.log();
  opts.timings.ready = 400ms;
  auto r = block(rt, rt::with_deadline(relay::relay_attempt(relay.url(), "h1", std::nullopt, opts),
                                       1500ms));
  EXPECT_FALSE(r) << "the ready wait ended on its own";
  // Without the pings the same wait ends with its own deadline.
  relay.control(R"({"op":"set","config":{"dial":{"ready":"never"}}})");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(attempt(relay.url(), "h1")), "timed out waiting for the relay");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1400ms);
}

TEST_F(RelayConnect, HostIdAndTokenReachTheRelayIntact) {
  SKIP_WITHOUT_RELAY();
  const std::string odd = "box 1/ü%&host=h1#\r\nX-Injected: 1";
  // The relay's config keys hold the decoded host id.
  std::string escaped = "box 1/ü%&host=h1#\\r\\nX-Injected: 1";
  Relay relay(R"({"hosts":{")" + escaped +
                  R"(":{"answer":"echo","dialTokens":["tok-1"]},"h1":{"answer":"none","dialTokens":"any"}}})",
              "127.0.0.5:0");
  ASSERT_TRUE(relay.up()) << relay.log();
  EXPECT_THAT(outcome(attempt(relay.url(), odd, "tok-1")), ::testing::StartsWith("ok "));
  EXPECT_EQ(outcome(attempt(relay.url(), odd, "tok-2")), "the relay refused the credentials");
  EXPECT_EQ(outcome(attempt(relay.url(), odd)), "the relay refused the credentials");
  // A token that would end the header line never leaves this program.
  EXPECT_EQ(outcome(attempt(relay.url(), odd, "tok-1\r\nX-Injected: 1")),
            "failed to parse header value");
  EXPECT_EQ(outcome(attempt(relay.url(), odd, std::string("tok\x7f"))),
            "failed to parse header value");
  // Neither token appears in the relay's log nor in any error text.
  EXPECT_THAT(relay.log(), ::testing::Not(::testing::HasSubstr("tok-1")));
}

TEST_F(RelayConnect, ConnectFailuresNameTheirStage) {
  // A port where nobody listens (bound, never listening).
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.6"), 0});
  auto port = std::to_string(a.local_endpoint().port());
  a.close();
  EXPECT_EQ(outcome(attempt("ws://127.0.0.6:" + port, "h1")),
            "cannot connect to the relay (Connection refused)");
  EXPECT_EQ(outcome(attempt("ws://192.0.2.1:80", "h1")), "the relay address must use wss");
  EXPECT_EQ(outcome(attempt("ws://relay.example", "h1", "secret")),
            "the relay address must use wss");
  EXPECT_EQ(outcome(attempt("wss://", "h1")), "the relay address has no host");
  EXPECT_EQ(outcome(attempt("ftp://x", "h1")),
            "the relay address must begin with ws:// or wss://");
  auto lookup = outcome(attempt("wss://no-such-host.invalid", "h1"));
  EXPECT_THAT(lookup, ::testing::StartsWith(
                          "cannot find the relay's address (no-such-host.invalid: "));
}

TEST_F(RelayConnect, WssWithTheTestCaAndTheHostNameChecked) {
  SKIP_WITHOUT_RELAY();
  relaytest::TestCa ca("DNS:localhost,IP:127.0.0.1");
  ASSERT_TRUE(ca.ok) << "openssl could not make the test certificates";
  Relay relay(kEcho, "127.0.0.1:0", &ca);
  ASSERT_TRUE(relay.up()) << relay.log();
  auto with_ca = opts;
  with_ca.extra_ca = ca.ca_pem;
  EXPECT_THAT(outcome(attempt(relay.url(), "h1", "tok", with_ca)), ::testing::StartsWith("ok "));
  EXPECT_THAT(outcome(attempt(relay.url_as("localhost"), "h1", "tok", with_ca)),
              ::testing::StartsWith("ok "));
  // Not trusted without the CA.
  EXPECT_THAT(outcome(attempt(relay.url(), "h1", "tok", opts)),
              ::testing::StartsWith(
                  "the relay did not complete the connection (certificate verify failed"));
  // A trusted CA, but a certificate for another name and address.
  relaytest::TestCa other("DNS:relay.test,IP:127.0.0.99");
  ASSERT_TRUE(other.ok);
  Relay wrong(kEcho, "127.0.0.1:0", &other);
  ASSERT_TRUE(wrong.up()) << wrong.log();
  auto with_other = opts;
  with_other.extra_ca = other.ca_pem;
  for (const auto& url : {wrong.url(), wrong.url_as("localhost")}) {
    EXPECT_THAT(outcome(attempt(url, "h1", "tok", with_other)),
                ::testing::StartsWith(
                    "the relay did not complete the connection (certificate verify failed"))
        << url;
  }
}

}  // namespace

namespace {

TEST(RelayConnectV6, AnIpv6LiteralRelay) {
  SKIP_WITHOUT_RELAY();
  {
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor probe(io);
    probe.open(asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
    if (ec) GTEST_SKIP() << "no ::1 here";
  }
  Relay relay(kEcho, "[::1]:0");
  ASSERT_TRUE(relay.up()) << relay.log();
  EXPECT_EQ(relay.url().rfind("ws://[::1]:", 0), 0u) << relay.url();
  rt::Runtime rt;
  auto r = block(rt, relay::relay_attempt(relay.url(), "h1", "tok", relaytest::quick_options()));
  EXPECT_THAT(outcome(r), ::testing::StartsWith("ok "));
}

}  // namespace
