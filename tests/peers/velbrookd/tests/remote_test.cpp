// The stand-in as a remote computer: the program runs in its own home with
// a config.json that names a test relay (a real process on a 127.0.0.x
// address), and the test dials it through that relay with the relay client,
// as the desktop program reaches the user's other computers.
#include "standin_support.h"

#include "../../../../libs/net/tests/relay_support.h"

#include "velbrook/p2p/attempt.h"
#include "velbrook/pairing.h"
#include "velbrook/relay/dial.h"
#include "velbrook/service/config.h"
#include "velbrook/service/pending.h"
#include "velbrook/service/status.h"
#include "velbrook/standin/ask.h"

namespace velbrook::standin::testing {
namespace {

// The id is pasted unescaped into the relay's JSON, into the text that listed looks for and into
// the detach request, so it must hold no quote or backslash. The space in it is fine for all
// three.
constexpr const char* kHost = "box 7";
constexpr const char* kHostToken = "host-secret-1";
constexpr const char* kDialToken = "dial-secret-1";
// The same text is expected for a wrong host key, a bad claim and a bad grant, so the tests can
// compare whole strings and a refusal does not tell which of these it was.
const std::string kNotAccepted = "the computer did not accept this device (or the key is wrong)";

// Gives the relay one known host with its token and a single accepted dial token. A
// forward_delay_ms of 20 comes out as "forwardDelayMs":20, and the default of 0 leaves messages
// undelayed.
std::string relay_config(int forward_delay_ms = 0) {
  return std::string(R"({"pickupTimeoutMs":3000,"forwardDelayMs":)") +
         std::to_string(forward_delay_ms) + R"(,"hosts":{")" + kHost + R"(":{"hostToken":")" +
         kHostToken + R"(","dialTokens":[")" + kDialToken + R"("],"answer":"attached"}}})";
}

// Carries the same host id and tokens as relay_config, so a home with this configuration can
// attach to a relay started with that one. The two must change together.
service::Config config_for(const std::string& relay) {
  service::Config c;
  c.relay = relay;
  c.host_id = kHost;
  c.host_token = kHostToken;
  c.dial_token = kDialToken;
  return c;
}

// Whether the relay has the host attached, or no host at all.
bool listed(const relaytest::Relay& relay) {
  // The match covers the whole list, brackets included: it holds for "hosts":["box 7"] and fails
  // as soon as a second host is attached.
  return relay.state().find(std::string("\"hosts\":[\"") + kHost + "\"]") != std::string::npos;
}
// This is not the negation of listed. A state text with some other host in it, or with no hosts
// list at all, makes both false, so waiting on this one proves that the list is really empty.
bool no_host(const relaytest::Relay& relay) {
  return relay.state().find("\"hosts\":[]") != std::string::npos;
}

// A home whose config.json names the relay, the stand-in started in it and
// attached to the relay.
struct RemoteHome {
  // Members are destroyed in reverse order, so the relay goes first and the home after it.
  Home home;
  relaytest::Relay relay;
  noise::Keypair host{};

  pid_t pid = -1;

  explicit RemoteHome(const std::string& knobs = "", int forward_delay_ms = 0,
                      const std::string& listen = "127.0.0.31:0", bool foreground = false)
      : relay(relay_config(forward_delay_ms), listen) {
    // The ASSERT macros return from the function they stand in and cannot be used in a
    // constructor. The failure is recorded here instead, and the test body still runs, on a home
    // without a process.
    if (!relay.up()) {
      ADD_FAILURE() << "the relay did not start: " << relay.log();
      return;
    }
    // Knobs, directories and configuration are all in place before the process starts, so it finds
    // them on its first look.
    if (!knobs.empty()) home.knobs(knobs);
    EXPECT_TRUE(home.paths().ensure_dirs());
    // The slash added here must not show later: the first test expects hello to name relay.url()
    // without it.
    EXPECT_TRUE(service::write_config(home.paths(), config_for(relay.url() + "/")));
    pid = foreground ? home.run_in_foreground() : home.start();
    EXPECT_TRUE(wait_until([&] { return home.listening(); }));
    // This call may itself create a key when the home has none, so it comes after the process is
    // listening, and the test then shares the key the process uses.
    auto keys = service::load_or_create_host_key(home.paths());
    EXPECT_TRUE(keys);
    if (keys) host = *keys;
    // A dial needs the host attached at the relay, so the constructor waits for that. On a timeout
    // the test goes on, with the relay's state and the service's log in the message.
    const bool attached = wait_until([&] { return listed(relay); });
    EXPECT_TRUE(attached) << relay.state() << "\n" << slurp(home.paths().log_file());
  }

  // Reads the file anew on each call and dereferences the result unchecked, so config.json must be
  // there and must parse.
  service::Config config() const { return *service::read_config(home.paths()); }
  // Also read from disk on each call. The file is how the test sees what the other process has
  // written, such as a newly paired device.
  std::vector<service::Device> devices() const { return *service::read_devices(home.paths()); }
};

relay::DialOptions quick_dial() {
  relay::DialOptions o;
  o.connect = relaytest::quick_options();
  return o;
}

// Dials the stand-in through the relay with this device key and payload.
Awaitable<Result<relay::Dialed, relay::RelayError>> dial_remote(std::string relay_url,
                                                                 noise::Key host_key,
                                                                 noise::Key device,
                                                                 std::vector<std::uint8_t> payload) {
  // The arguments were taken by value, so they live in the coroutine's frame and stay valid
  // however often it is suspended.
  relay::RelayDial d;
  d.relay = std::move(relay_url);
  d.host_id = kHost;
  d.dial_token = kDialToken;
  d.payload = std::move(payload);
  d.device_key = device;
  d.host_key = host_key;
  co_return co_await relay::dial_relays(d, {}, quick_dial());
}

// "hello" and "local" on a fresh control stream; the two replies, or why not.
Awaitable<Result<std::vector<json::Value>, std::string>> hello_and_local(net::Session& s) {
  // A stream of its own for each call, so callers may hold other streams open on the same session.
  auto stream = co_await s.open(bytes(R"({"kind":"control"})"));
  if (!stream) co_return fail("open: " + stream.error().text());
  for (const char* r : {R"({"id":1,"op":"hello"})", R"({"id":2,"op":"local"})"})
    if (!co_await stream->write(bytes(r))) co_return fail(std::string("write"));
  // Both requests are out before the first reply is read. Callers take index 0 as hello and index
  // 1 as local, which relies on the service answering in the order it was asked.
  Reader reader(*stream);
  std::vector<json::Value> replies;
  while (replies.size() < 2) {
    // The 5 s apply to each message, not to the pair.
    auto m = co_await reader.next(5s);
    if (!m) co_return fail(reader.end);
    // Replies carry "re". A push, which carries "ev" instead, may arrive in between and is
    // dropped, so it cannot be taken for one of the two replies.
    if (m->find("re")) replies.push_back(std::move(*m));
  }
  co_return replies;
}

// What a dial came to: "session", or the dialer's error text.
std::string outcome(const Result<relay::Dialed, relay::RelayError>& r) {
  return r ? std::string("session") : r.error().to_string();
}

TEST(Remote, AKnownDeviceGetsASessionAndTheControlStreamAnswers) {
  SKIP_WITHOUT_RELAY();
  RemoteHome h;
  const auto device = *noise::Keypair::generate();
  ASSERT_TRUE(service::write_devices(h.home.paths(), {{"laptop", hex::encode(device.public_key), 5, 0}}));

  rt::Runtime rt;
  // The coroutine reaches its captures through the lambda object, a temporary that lasts until the
  // end of this statement. It must therefore be passed to run on the spot: kept in a variable and
  // run later, it would use captures that are gone.
  auto got = run(rt, [&]() -> Awaitable<Result<std::vector<json::Value>, std::string>> {
    auto d = co_await dial_remote(h.relay.url(), h.host.public_key, device.private_key, {});
    if (!d) co_return fail("dial: " + d.error().to_string());
    co_return co_await hello_and_local(d->session);
  }());
  ASSERT_TRUE(got) << got.error() << "\n" << slurp(h.home.paths().log_file());
  const json::Value& hello = (*got)[0];
  ASSERT_TRUE(hello.find("ok") && hello.find("ok")->as_bool()) << json::to_text(hello);
  const json::Value* relays = hello.find("data")->find("relays");
  ASSERT_TRUE(relays && relays->is_array());
  EXPECT_EQ(relays->as_array(), json::Array{json::Value(h.relay.url())});

  auto local = service::Local::read(*(*got)[1].find("data"));
  ASSERT_TRUE(local) << json::to_text((*got)[1]);
  // Attached to its relay, and the device that came through it is here.
  EXPECT_EQ(local->relay, (service::Relay{true, true, "", false}));
  ASSERT_EQ(local->devices.size(), 1u);
  // The last field is true because the status was asked over this device's own session, which was
  // still open when the reply was made.
  EXPECT_EQ(local->devices[0], (service::DeviceSeen{hex::encode(device.public_key), "laptop", 0, true}));

  // The same device with another computer's key in mind is refused.
  auto wrong = run(rt, dial_remote(h.relay.url(), noise::Keypair::generate()->public_key,
                                   device.private_key, {}));
  // The dial token was right and the device is a known one. Only the expected host key differs
  // from the dial that worked, so the refusal comes from the key.
  EXPECT_EQ(outcome(wrong), kNotAccepted);
}

TEST(Remote, AStopEndsTheRelayedSessionsAndTheProcessCleanly) {
  SKIP_WITHOUT_RELAY();
  // Run in the foreground, because this test looks at how the process ends.
  RemoteHome h("", 0, "127.0.0.35:0", true);
  const auto device = *noise::Keypair::generate();
  ASSERT_TRUE(service::write_devices(h.home.paths(), {{"laptop", hex::encode(device.public_key), 5, 0}}));

  rt::Runtime rt;
  auto ended = run(rt, [&]() -> Awaitable<std::string> {
    auto d = co_await dial_remote(h.relay.url(), h.host.public_key, device.private_key, {});
    if (!d) co_return "dial: " + d.error().to_string();
    auto said = co_await hello_and_local(d->session);
    if (!said) co_return "control: " + said.error();
    // A stream left open while the service stops.
    auto open = co_await d->session.open(bytes(R"({"kind":"control"})"));
    if (!open) co_return "open: " + open.error().text();
    // An ordinary call, not awaited: the coroutine goes on only when the wait status is there, and
    // so when the process has ended.
    const int status = h.home.kill(h.pid, SIGTERM);
    // A process killed by the signal itself has WIFEXITED false. To pass, the service must catch
    // SIGTERM, shut down and return 0.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      co_return "the service ended with wait status " + std::to_string(status);
    // The session goes with it.
    auto ev = co_await rt::with_deadline(open->recv(), 5s);
    // What recv brought is not looked at, since an end or a reset will both do. Only an empty
    // result, after 5 s without anything, counts as a stream that lived on.
    if (!ev) co_return "the stream outlived the service";
    co_return "";
  }());
  EXPECT_EQ(ended, "") << slurp(h.home.paths().log_file());
  // As the last line it shows that the shutdown ran to its end and that nothing was logged after
  // it.
  EXPECT_EQ(last_line(h.home.paths().log_file()), "stopped");
}

TEST(Remote, TheRelayLinkFollowsTheConfigurationAndComesBack) {
  SKIP_WITHOUT_RELAY();
  relaytest::Relay relay(relay_config(), "127.0.0.34:0");
  ASSERT_TRUE(relay.up()) << relay.log();
  Home home;
  // Started without a config.json, so the process must notice the file when it appears later.
  home.start();
  rt::Runtime rt;
  // Each call is a full ask over a new session. A failed ask marks the test as failed even if a
  // later poll succeeds, so the service must answer throughout, also while its link is changing.
  auto relay_shown = [&] {
    auto r = run(rt, ask_service(home.paths()));
    EXPECT_TRUE(r) << r.error();
    return r ? r->local.relay : service::Relay{};
  };
  EXPECT_TRUE(no_host(relay));

  // Enabled as a host while it runs: it attaches, and says so.
  ASSERT_TRUE(service::write_config(home.paths(), config_for(relay.url())));
  ASSERT_TRUE(wait_until([&] { return listed(relay); })) << slurp(home.paths().log_file());
  // The relay can list the host a moment before the service reports the link, so the status gets a
  // wait of its own.
  EXPECT_TRUE(wait_until([&] { return relay_shown().connected; }));

  // The relay drops the link: it comes back on its own.
  relay.control(std::string(R"({"op":"detach","host":")") + kHost + R"("})");
  // The empty list can be seen only in the gap before the service attaches again, so this wait has
  // to follow the detach at once.
  EXPECT_TRUE(wait_until([&] { return no_host(relay); }, 2s));
  EXPECT_TRUE(wait_until([&] { return listed(relay); }, 5s)) << slurp(home.paths().log_file());

  // A relay that does not answer: not connected, and why.
  ASSERT_TRUE(service::write_config(home.paths(), config_for("ws://127.0.0.34:1")));
  // The new configuration must also end the link to the old relay, which is still running and
  // would otherwise keep listing the host.
  EXPECT_TRUE(wait_until([&] { return no_host(relay); }, 2s));
  // Keeps the status that ended the wait, so the checks below look at that same snapshot and not
  // at a later one.
  service::Relay shown;
  EXPECT_TRUE(wait_until([&] {
    shown = relay_shown();
    return !shown.error.empty();
  })) << slurp(home.paths().log_file());
  EXPECT_TRUE(shown.configured);
  EXPECT_FALSE(shown.connected);
  EXPECT_NE(shown.error.find("cannot connect to the relay"), std::string::npos) << shown.error;

  // No longer a host: nothing is attached, and the tokens never reached the log.
  ASSERT_TRUE(service::write_config(home.paths(), config_for(relay.url())));
  // The host must be listed again first. The list was empty in the step before, so without this
  // wait the check after the removal would pass at once and prove nothing.
  ASSERT_TRUE(wait_until([&] { return listed(relay); }));
  std::filesystem::remove(home.paths().config_file());
  EXPECT_TRUE(wait_until([&] { return no_host(relay); }, 2s));
  // Read at the very end, so the search covers the attaches that worked as well as the one that
  // failed.
  const std::string log = slurp(home.paths().log_file());
  EXPECT_EQ(log.find(kHostToken), std::string::npos);
  EXPECT_EQ(log.find(kDialToken), std::string::npos);
}

TEST(Remote, TheRelayLearnsTheDialTokenFromTheHost) {
  SKIP_WITHOUT_RELAY();
  // The relay knows nothing of the host: it takes whoever attaches, and the
  // dial tokens that host names.
  relaytest::Relay relay(R"({"openHosts":true,"pickupTimeoutMs":3000})", "127.0.0.36:0");
  ASSERT_TRUE(relay.up()) << relay.log();
  Home home;
  // RemoteHome always gives its relay the host's tokens, so this test sets up its home by hand.
  // The files are written before the start.
  ASSERT_TRUE(home.paths().ensure_dirs());
  ASSERT_TRUE(service::write_config(home.paths(), config_for(relay.url())));
  const auto device = *noise::Keypair::generate();
  ASSERT_TRUE(service::write_devices(home.paths(), {{"laptop", hex::encode(device.public_key), 5, 0}}));
  home.start();
  // Being attached is not enough here: until the relay has the host's tokens it cannot know
  // kDialToken, and the first dial below could be turned away.
  ASSERT_TRUE(wait_until([&] { return relay.log().find("relay host tokens") != std::string::npos; }))
      << relay.log();
  const noise::Key host = service::load_or_create_host_key(home.paths())->public_key;

  rt::Runtime rt;
  // Only the token changes between the three dials, so a different outcome is due to it alone. An
  // empty optional dials with no token at all.
  auto dial = [&](std::optional<std::string> token) {
    return run(rt, [&]() -> Awaitable<std::string> {
      relay::RelayDial d;
      d.relay = relay.url();
      d.host_id = kHost;
      d.dial_token = token;
      d.device_key = device.private_key;
      d.host_key = host;
      co_return outcome(co_await relay::dial_relays(d, {}, quick_dial()));
    }());
  };
  EXPECT_EQ(dial(kDialToken), "session");
  const std::string refused = relay::RelayError::refused().to_string();
  EXPECT_EQ(dial("another token"), refused);
  EXPECT_EQ(dial(std::nullopt), refused);
  // The relay logs that tokens came in, but the token itself must not be in that line or in any
  // other.
  EXPECT_EQ(relay.log().find(kDialToken), std::string::npos);
}

TEST(Remote, AWssRelayWithTheTestsCa) {
  SKIP_WITHOUT_RELAY();
  // The certificate is made for this address, and the relay below must listen on the same one: a
  // TLS client compares the address it dialled with the names in the certificate.
  relaytest::TestCa ca("IP:127.0.0.37");
  ASSERT_TRUE(ca.ok) << "openssl could not make the test CA";
  relaytest::Relay relay(relay_config(), "127.0.0.37:0", &ca);
  ASSERT_TRUE(relay.up()) << relay.log();
  Home home;
  ASSERT_TRUE(home.paths().ensure_dirs());
  const auto device = *noise::Keypair::generate();
  ASSERT_TRUE(service::write_devices(home.paths(), {{"laptop", hex::encode(device.public_key), 5, 0}}));
  ASSERT_TRUE(service::write_config(home.paths(), config_for(relay.url())));
  // (The relay's control endpoint speaks plain HTTP only: the service's
  // log tells how the link went.)
  auto logged = [&](const std::string& what) {
    return wait_until([&] { return slurp(home.paths().log_file()).find(what) != std::string::npos; });
  };
  // Without the CA the relay's certificate is not trusted: no attach.
  home.start();
  ASSERT_TRUE(logged("not attached to " + relay.url())) << slurp(home.paths().log_file());
  EXPECT_NE(slurp(home.paths().log_file()).find("certificate"), std::string::npos)
      << slurp(home.paths().log_file());
  // The line "not attached to <url>" contains "attached to <url>" as well. The newline straight
  // after the url is what tells a success from a failure, where more text follows.
  EXPECT_EQ(slurp(home.paths().log_file()).find("attached to " + relay.url() + "\n"), std::string::npos);
  // The first process has to end before the second one starts in the same home with the CA set.
  home.kill(home.pid(), SIGTERM);

  home.knobs(R"({"relay_ca":")" + (ca.dir.path / "ca.pem").string() + R"("})");
  home.start();
  // This text was checked to be absent before the restart, so finding it now means that the second
  // process attached, even if both wrote to one log.
  ASSERT_TRUE(logged("attached to " + relay.url() + "\n")) << slurp(home.paths().log_file());
  rt::Runtime rt;
  auto dial = [&](relay::DialOptions o) {
    return run(rt, [&]() -> Awaitable<std::string> {
      relay::RelayDial d;
      d.relay = relay.url();
      d.host_id = kHost;
      d.dial_token = kDialToken;
      d.device_key = device.private_key;
      d.host_key = service::load_or_create_host_key(home.paths())->public_key;
      co_return outcome(co_await relay::dial_relays(d, {}, o));
    }());
  };
  auto o = quick_dial();
  // The dialer checks the relay's certificate for itself, so it needs the CA too. It gets the PEM
  // text, while the service was given the path of a file.
  o.connect.extra_ca = ca.ca_pem;
  EXPECT_EQ(dial(o), "session");
}

TEST(Remote, APairingClaimAddsTheDeviceAndAnythingElseIsRefused) {
  SKIP_WITHOUT_RELAY();
  RemoteHome h;
  // The two escaped bytes are one UTF-8 character, so the label also shows that text outside ASCII
  // comes through the claim and devices.json unchanged.
  const std::string label = "phone \xc2\xb7 firefox";
  auto offer = service::begin_pending(h.home.paths(), h.config(), h.host, 600);
  ASSERT_TRUE(offer) << offer.error().display();
  auto claim = pairing::Claim::encode(offer->secret, label);
  ASSERT_TRUE(claim);
  const auto phone = *noise::Keypair::generate();

  rt::Runtime rt;
  auto dial = [&](const noise::Keypair& who, std::vector<std::uint8_t> payload) {
    return run(rt, [&]() -> Awaitable<std::string> {
      auto d = co_await dial_remote(h.relay.url(), h.host.public_key, who.private_key, payload);
      if (!d) co_return outcome(d);
      auto said = co_await hello_and_local(d->session);
      // The session counts only when its control stream has answered, so a device that is let in
      // and then dropped does not pass.
      co_return said ? "session" : "control: " + said.error();
    }());
  };

  // The claim pairs the phone: it is in devices.json with its label.
  ASSERT_EQ(dial(phone, *claim), "session") << slurp(h.home.paths().log_file());
  // There is no wait here: the check relies on the service having written devices.json by the time
  // the phone's control stream answers.
  auto devices = h.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, label);
  EXPECT_EQ(devices[0].public_key, hex::encode(phone.public_key));
  EXPECT_EQ(devices[0].until, 0u);
  EXPECT_GT(devices[0].added, 0u);
  // The pairing is used up; the phone now comes in as a known device.
  EXPECT_FALSE(service::read_pending(h.home.paths()).has_value());
  // The same key without a payload is now enough, as the phone is in devices.json.
  EXPECT_EQ(dial(phone, {}), "session");

  // An expired pairing, a wrong secret, the used claim again, no payload.
  auto expired = service::begin_pending_at(h.home.paths(), h.config(), h.host, 60,
                                           service::unix_seconds() - 120);
  // It was begun 120 s ago for 60 s, so it ran out 60 s ago and no test has to sleep.
  ASSERT_TRUE(expired);
  pairing::Secret wrong = offer->secret;
  // Flipping every bit of the first byte makes the secret differ whatever its value was.
  wrong[0] ^= 0xff;
  const struct {
    const char* what;
    std::vector<std::uint8_t> payload;
  } refused[] = {
      {"an expired claim", *pairing::Claim::encode(expired->secret, "tab")},
      {"a claim with another secret", *pairing::Claim::encode(wrong, "tab")},
      {"the claim that was used", *claim},
      {"an unknown key without a payload", {}},
      {"a garbled claim", bytes("pair1 short")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    // Each case dials with a new key. The phone's key is known by now and would get a session even
    // without a payload, which would hide the refusal.
    EXPECT_EQ(dial(*noise::Keypair::generate(), c.payload), kNotAccepted);
  }
  // Still the phone alone: none of the refused dials left an entry.
  EXPECT_EQ(h.devices().size(), 1u);
}

TEST(Remote, TheGrantLetsAnyKeyInWithoutPairingIt) {
  SKIP_WITHOUT_RELAY();
  const std::vector<std::uint8_t> grant = {0x67, 0x72, 0x61, 0x6e, 0x74, 0x01, 0x02};
  // The knob carries the grant as hex text, while the dial below sends the raw bytes as its
  // payload.
  RemoteHome h(R"({"grant":")" + hex::encode(grant) + R"("})", 0, "127.0.0.32:0");

  rt::Runtime rt;
  auto dial = [&](std::vector<std::uint8_t> payload) {
    return run(rt, [&]() -> Awaitable<std::string> {
      // Every dial has a key of its own that is in no list, so the grant is the one thing that can
      // let it in.
      auto d = co_await dial_remote(h.relay.url(), h.host.public_key,
                                    noise::Keypair::generate()->private_key, payload);
      if (!d) co_return outcome(d);
      auto said = co_await hello_and_local(d->session);
      co_return said ? "session" : "control: " + said.error();
    }());
  };
  EXPECT_EQ(dial(grant), "session") << slurp(h.home.paths().log_file());
  // From the 7 bytes come 6, 8, and 7 with the last one changed from 0x02 to 0x03. A comparison of
  // the length alone, or of a common prefix alone, would let one of them in.
  auto cut = grant;
  cut.pop_back();
  auto longer = grant;
  longer.push_back(0);
  auto flipped = grant;
  flipped.back() ^= 1;
  for (const auto& p : {cut, longer, flipped}) EXPECT_EQ(dial(p), kNotAccepted);
  // The dial that got a session left no entry either: the grant admits a key without making it a
  // known device.
  EXPECT_TRUE(h.devices().empty());
  // The grant never reaches the log.
  EXPECT_EQ(slurp(h.home.paths().log_file()).find(hex::encode(grant)), std::string::npos);
}

TEST(Remote, ADirectAttemptThroughTheRelayTurnsTheRouteDirect) {
  SKIP_WITHOUT_RELAY();
  // The relay holds each message 20 ms each way, so that the loopback path
  // is clearly quicker.
  RemoteHome h("", 20, "127.0.0.33:0");
  const auto device = *noise::Keypair::generate();
  ASSERT_TRUE(service::write_devices(h.home.paths(), {{"laptop", hex::encode(device.public_key), 5, 0}}));

  rt::Runtime rt({.worker_threads = 2});
  auto report = run(rt, [&]() -> Awaitable<std::string> {
    auto d = co_await dial_remote(h.relay.url(), h.host.public_key, device.private_key, {});
    if (!d) co_return "dial: " + d.error().to_string();
    p2p::DirectSettings settings;
    // Both ends run on this machine, so the direct path is a loopback one and has to be allowed.
    settings.probe.loopback = true;
    p2p::AttemptOptions o;
    auto& t = o.timings;
    // If all the limits set here ran out one after the other, that would be 7 times 3 s plus 1 s,
    // or 22 s. This stays below the 30 s given to run, so the attempt can report its own error
    // first.
    t.answer = t.echo = t.ready = t.quic_echo = t.carrier = t.route = 3000ms;
    t.punch.give_up = 1000ms;
    t.quic.connect = 3000ms;
    auto path = co_await p2p::try_direct_path(d->session.weak(), d->session.route(), settings, o);
    if (!path) co_return "attempt: " + path.error();
    std::string r;
    const std::string route = d->session.route().get().serialize();
    // Both halves matter: the route is direct, and the relay link is still there behind it.
    // Problems from here on are collected, so one run shows them all.
    if (route != R"({"direct":true,"relayLost":false})") r += "route " + route + "\n";
    // The control stream still answers, now over the direct carrier.
    const auto before = path->connection->stats();
    auto said = co_await hello_and_local(d->session);
    if (!said) r += "control: " + said.error() + "\n";
    // The replies alone would not show which way they came, as the relay link is still up. The
    // count of bytes sent has to grow as well.
    if (path->connection->stats().bytes_sent <= before.bytes_sent) r += "nothing went over QUIC\n";
    co_return r;
  }(), 30s);
  EXPECT_EQ(report, "") << slurp(h.home.paths().log_file());
}

}  // namespace
}  // namespace velbrook::standin::testing
