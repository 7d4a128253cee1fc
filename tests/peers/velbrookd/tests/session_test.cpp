#include <boost/asio/ip/tcp.hpp>

#include "standin_support.h"
#include "velbrook/p2p/attempt.h"
#include "velbrook/service/awake.h"
#include "velbrook/service/config.h"
#include "velbrook/service/status.h"
#include "velbrook/standin/ask.h"

namespace velbrook::standin {
namespace {

using namespace testing;
// With this token an asio operation yields its error code as the first part of a tuple instead of
// throwing it.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// A session, one control stream, the requests sent one by one, and every
// whole message that comes back until `want` of them arrived.
struct Exchange {
  // Stays empty when all the wanted messages arrived.
  std::string failure;               // of the session or the stream
  std::vector<json::Value> messages;
  // Counts what came over the stream before parts were joined, so it exceeds messages.size() when
  // a reply was split.
  std::size_t stream_messages = 0;
};

// The count in want includes pushes as well as replies, and whatever comes after it stays unread.
// The arguments are taken by value because the coroutine outlives the call that made it.
Awaitable<Exchange> exchange(service::Paths paths, std::vector<std::string> requests,
                             std::size_t want, bool blocking_open = false) {
  Exchange out;
  auto session = co_await dial(paths, {}, blocking_open);
  if (!session) {
    out.failure = session.error();
    co_return out;
  }
  auto stream = co_await session->open(bytes(R"({"kind":"control"})"));
  if (!stream) {
    out.failure = stream.error().text();
    co_return out;
  }
  // The write results are dropped on purpose: on a broken stream the read below ends and gives the
  // reason.
  for (const auto& r : requests) (void)co_await stream->write(bytes(r));
  Reader reader(*stream);
  while (out.messages.size() < want) {
    auto m = co_await reader.next();
    if (!m) {
      out.failure = reader.end;
      break;
    }
    out.messages.push_back(std::move(*m));
  }
  // Set also when the loop broke off early, but left at 0 when the session or the stream did not
  // open.
  out.stream_messages = reader.messages;
  co_return out;
}

// The status is under "data" in a reply and under "local" in a push, hence the key.
service::Local read_status(const json::Value& v, std::string_view key = "data") {
  const json::Value* data = v.find(key);
  EXPECT_TRUE(data) << json::to_text(v);
  // An EXPECT does not leave the function, so the null is caught here. The caller gets an empty
  // status, and its own checks then fail without a crash.
  if (!data) return {};
  auto l = service::Local::read(*data);
  EXPECT_TRUE(l) << l.error().text();
  return l ? *l : service::Local{};
}

void configure(const service::Paths& paths) {
  service::Config c;
  c.relay = "wss://relay.example";
  c.host_id = "h1";
  c.host_token = "t";
  ASSERT_TRUE(service::write_config(paths, c));
}

TEST(Session, AClientReadsTheStatusOverThePipe) {
  Home h;
  h.knobs(R"({"version":"0.1.9","connected":true})");
  ASSERT_TRUE(h.paths().ensure_dirs());
  configure(h.paths());
  // 64 hex digits are the 32 bytes of a public key, so the entry is well formed although no such
  // device exists.
  const std::string phone(64, 'e');
  ASSERT_TRUE(service::write_devices(h.paths(), {{"phone", phone, 1, 0}}));
  ASSERT_TRUE(service::write_awake(h.paths(), service::Awake::plugged));
  h.start();

  // Both ways of opening the socket are tried against one running process, which must give the
  // same answers twice.
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking open" : "asynchronous open");
    rt::Runtime rt;
    auto ex = run(rt, exchange(h.paths(), {R"({"id":1,"op":"hello"})", R"({"id":2,"op":"local"})"}, 2,
                               blocking));
    ASSERT_EQ(ex.failure, "");
    ASSERT_EQ(ex.messages.size(), 2u);
    const json::Value& hello = ex.messages[0];
    EXPECT_EQ(hello.find("re")->as_number().as_u64(), 1u);
    EXPECT_TRUE(hello.find("ok")->as_bool());
    const json::Value& data = *hello.find("data");
    EXPECT_EQ(data.find("relays")->as_array(), json::Array{json::Value("wss://relay.example")});
    EXPECT_FALSE(data.find("team")->as_bool());
    EXPECT_FALSE(data.find("readOnly")->as_bool());
    EXPECT_FALSE(data.find("direct")->as_bool());
    EXPECT_TRUE(data.find("host")->is_string());

    const service::Local l = read_status(ex.messages[1]);
    EXPECT_EQ(l.version, "0.1.9");
    EXPECT_EQ(l.relay, (service::Relay{true, true, "", false}));
    ASSERT_EQ(l.devices.size(), 1u);
    // The phone never dialled, so it is not here. The session that asks uses a key outside the
    // list and does not appear among the devices.
    EXPECT_EQ(l.devices[0], (service::DeviceSeen{phone, "phone", 0, false}));
    EXPECT_EQ(l.awake, service::Awake::plugged);
    EXPECT_TRUE(l.holding);
  }
}

TEST(Session, EachSettingsChangeIsPushed) {
  Home h;
  h.start();
  rt::Runtime rt;
  // The lambda captures nothing and takes the paths by value, so the coroutine depends on nothing
  // that could go away while it runs.
  auto steps = [](service::Paths paths) -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto session = co_await dial(paths);
    if (!session) co_return std::vector<std::string>{session.error()};
    auto stream = co_await session->open(bytes(R"({"kind":"control"})"));
    (void)co_await stream->write(bytes(R"({"id":1,"op":"local"})"));
    Reader reader(*stream);
    auto reply = co_await reader.next();
    if (!reply) co_return std::vector<std::string>{reader.end};
    // The first entry is the mode of a home without any awake setting, which is "off".
    seen.push_back(std::string(read_status(*reply).awake.text()));
    // One change at a time, each awaited: every one must come as a push.
    for (auto mode : {service::Awake::working, service::Awake::plugged, service::Awake::off}) {
      (void)service::write_awake(paths, mode);
      // Exactly one push is read for each write. A push too many would shift every later entry of
      // seen, and a missing one would end the read with the reader's reason.
      auto push = co_await reader.next();
      if (!push) co_return std::vector<std::string>{reader.end};
      // An early return replaces the whole list with a single text, so the comparison at the end
      // fails and prints what went wrong.
      if (push->find("ev")->as_string() != "local") co_return std::vector<std::string>{"not a status push"};
      seen.push_back(std::string(read_status(*push, "local").awake.text()));
    }
    // A device paired meanwhile is pushed too.
    (void)service::write_devices(paths, {{"tab", std::string(64, 'f'), 2, 0}});
    auto push = co_await reader.next();
    if (!push) co_return std::vector<std::string>{reader.end};
    seen.push_back(read_status(*push, "local").devices.at(0).name);
    co_return seen;
  };
  auto seen = run(rt, steps(h.paths()));
  // The loop ends on off, which is a change from plugged and so must be pushed again.
  EXPECT_EQ(seen, (std::vector<std::string>{"off", "working", "plugged", "off", "tab"}));
}

TEST(Session, TheDevicesOfOpenSessionsAreHere) {
  Home h;
  ASSERT_TRUE(h.paths().ensure_dirs());
  auto mine = *noise::Keypair::generate();
  ASSERT_TRUE(service::write_devices(h.paths(), {{"me", hex::encode(mine.public_key), 1, 0}}));
  h.start();
  rt::Runtime rt;
  // Dials by hand, because the session must carry the key listed in devices.json for the service
  // to match the two.
  auto here = [](service::Paths paths, noise::Keypair key) -> Awaitable<bool> {
    auto socket = co_await service::connect_pipe_async(paths.attach_socket());
    auto host = service::load_or_create_host_key(paths);
    auto session = co_await net::dial_direct(std::move(*socket), key.private_key, host->public_key, {});
    if (!session) co_return false;
    auto stream = co_await session->open(bytes(R"({"kind":"control"})"));
    (void)co_await stream->write(bytes(R"({"id":1,"op":"local"})"));
    Reader reader(*stream);
    auto reply = co_await reader.next();
    // Evaluated while the session is still open, which is what makes the device count as here.
    co_return reply && read_status(*reply).devices.at(0).here;
  };
  EXPECT_TRUE(run(rt, here(h.paths(), mine)));
}

TEST(Session, KnobsShapeTheStatusAnswer) {
  const struct {
    const char* knobs;
    bool reads;
    // Null where the reply itself says ok, whether or not its data can be read as a status.
    const char* error;  // of a refused reply
  } cases[] = {
      {R"({"local":"unknown op"})", false, "unknown op"},
      {R"({"local":"garbled"})", false, nullptr},
      {R"({"local":"status"})", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs);
    Home h;
    h.knobs(c.knobs);
    h.start();
    rt::Runtime rt;
    auto ex = run(rt, exchange(h.paths(), {R"({"id":1,"op":"local"})"}, 1));
    ASSERT_EQ(ex.messages.size(), 1u) << ex.failure;
    const json::Value& reply = ex.messages[0];
    if (c.error) {
      EXPECT_FALSE(reply.find("ok")->as_bool());
      EXPECT_EQ(reply.find("error")->as_string(), c.error);
      continue;
    }
    EXPECT_TRUE(reply.find("ok")->as_bool());
    // The garbled case gets this far: its reply is a success, and only Local::read finds that the
    // data is not a status.
    EXPECT_EQ(service::Local::read(*reply.find("data")).has_value(), c.reads);
  }
}

TEST(Session, HandshakeFaults) {
  const struct {
    const char* knob;
    const char* want;
  } cases[] = {
      {"close", "the computer did not accept this device (or the key is wrong)"},
      {"refuse", "the computer did not accept this device (or the key is wrong)"},
      {"garbage", "the computer did not accept this device (or the key is wrong)"},
      {"silent", "timed out waiting for the computer's answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    Home h;
    h.knobs(std::string(R"({"handshake":")") + c.knob + "\"}");
    h.start();
    rt::Runtime rt;
    net::DirectOptions quick;
    // Bounds the silent case, where nothing ever comes back. The other three expect a refusal, so
    // the limit must leave them time to get it.
    quick.timings.answer = 300ms;
    auto session = run(rt, dial(h.paths(), quick));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), c.want);
  }
}

TEST(Session, LongRepliesComeInPartsOnlyWhenAskedFor) {
  Home h;
  // The name alone is 150,000 characters, far too much for one message. It arrives in 3, so the
  // parts carry 50,000 characters of it on average.
  const std::string name(150000, 'n');
  h.knobs(R"({"terms":[{"id":"t1","name":")" + name + R"("}]})");
  h.start();
  rt::Runtime rt;
  auto parted = run(rt, exchange(h.paths(), {R"({"id":2,"op":"list","parts":true})"}, 1));
  ASSERT_EQ(parted.messages.size(), 1u) << parted.failure;
  // Three messages came over the stream, and the reader joined them into the single reply counted
  // above.
  EXPECT_EQ(parted.stream_messages, 3u);
  const json::Value* data = parted.messages[0].find("data");
  ASSERT_TRUE(data && data->is_array());
  EXPECT_EQ(data->as_array().at(0).find("name")->as_string(), name);

  auto plain = run(rt, exchange(h.paths(), {R"({"id":2,"op":"list"})"}, 1));
  ASSERT_EQ(plain.messages.size(), 1u) << plain.failure;
  // Without "parts" the long list is not sent at all: one short message comes back, with ok false.
  EXPECT_EQ(plain.stream_messages, 1u);
  EXPECT_FALSE(plain.messages[0].find("ok")->as_bool());
}

TEST(Session, AChangedTerminalListIsPushed) {
  Home h;
  h.knobs(R"({"terms":[]})");
  h.start();
  rt::Runtime rt;
  // Takes the home itself and not just its paths, since the knobs are rewritten in mid-session.
  // The pointer stays valid because run returns only when the coroutine is done.
  auto steps = [](Home* home) -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto session = co_await dial(home->paths());
    if (!session) co_return std::vector<std::string>{session.error()};
    auto stream = co_await session->open(bytes(R"({"kind":"control"})"));
    (void)co_await stream->write(bytes(R"({"id":1,"op":"local"})"));
    (void)co_await stream->write(bytes(R"({"id":2,"op":"list","parts":true})"));
    Reader reader(*stream);
    // Both replies are taken off the stream first, so the next message read is the push that the
    // new knobs cause.
    for (int i = 0; i < 2; ++i) {
      auto m = co_await reader.next();
      if (!m) co_return std::vector<std::string>{reader.end};
      seen.push_back(json::to_text(*m->find("re")));
    }
    // The process is running by now, so it has to notice the changed knobs without a restart.
    home->knobs(R"({"terms":[{"id":"a","running":true,"status":{"state":"blocked"}}]})");
    auto push = co_await reader.next();
    if (!push) co_return std::vector<std::string>{reader.end};
    seen.push_back(json::to_text(*push));
    co_return seen;
  };
  auto seen = run(rt, steps(&h));
  ASSERT_EQ(seen.size(), 3u) << (seen.empty() ? "" : seen[0]);
  EXPECT_EQ(seen[0], "1");
  EXPECT_EQ(seen[1], "2");
  // Parsed values are compared, so the spacing of the pushed text does not matter.
  EXPECT_EQ(json::parse(seen[2]),
            json::parse(R"({"ev":"terms","complete":true,)"
                        R"("terms":[{"id":"a","running":true,"status":{"state":"blocked"}}]})"));
}

// An echo server on a loopback port: answers what it reads, once.
Awaitable<void> echo_once(asio::ip::tcp::acceptor& acceptor) {
  // Accepts a single connection and then echoes every chunk until a read or a write fails. Closing
  // the acceptor before anyone came ends the wait with an error, and the coroutine returns.
  auto [ec, socket] = co_await acceptor.async_accept(tuple);
  if (ec) co_return;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), tuple);
    if (rec) co_return;
    auto [wec, m] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), tuple);
    if (wec) co_return;
  }
}

TEST(Session, PortStreamsJoinALoopbackPort) {
  Home h;
  h.start();
  rt::Runtime rt;
  auto body = [](service::Paths paths) -> Awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> seen;
    // Port 0 lets the system choose a free port, which is read back for the greeting.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    // The echo coroutine holds a reference to the acceptor, which lives in this coroutine's frame.
    auto echo = rt::spawn(ex, echo_once(acceptor));
    auto session = co_await dial(paths);
    if (!session) co_return std::vector<std::string>{session.error()};
    auto stream = co_await session->open(bytes(R"({"kind":"port","port":)" + std::to_string(port) + "}"));
    (void)co_await stream->write(bytes("GET / HTTP/1.1\r\n\r\n"));
    std::string got;
    // The request is 14 characters and two line ends of 2, 18 bytes in all. TCP may deliver them
    // in pieces, so they are gathered until the count is reached.
    while (got.size() < 18) {
      auto ev = co_await stream->recv();
      auto* d = ev ? std::get_if<net::StreamData>(&*ev) : nullptr;
      // A reset or an end leaves got short, and the comparison after the run then fails.
      if (!d) break;
      stream->consumed(d->bytes.size());
      got.append(d->bytes.begin(), d->bytes.end());
    }
    seen.push_back(got);
    // With the listener closed, the same port number now serves as a port where nobody answers.
    acceptor.close();

    // Nobody on the port any more, and kinds the service does not serve.
    for (std::string greeting : {R"({"kind":"port","port":)" + std::to_string(port) + "}",
                                 std::string(R"({"kind":"port","port":70000})"),
                                 std::string(R"({"kind":"upload","name":"a","size":1})"),
                                 std::string("not json")}) {
      // The open itself goes through even for a greeting that is not served. The refusal follows
      // as a reset on that stream, with the reason in it, and the session stays usable for the
      // next one. Port 70000 is above the limit of 65535.
      auto s = co_await session->open(bytes(greeting));
      auto ev = co_await s->recv();
      auto* r = ev ? std::get_if<net::StreamReset>(&*ev) : nullptr;
      seen.push_back(r ? r->reason : "no reset");
    }
    co_return seen;
  };
  auto seen = run(rt, body(h.paths()));
  ASSERT_EQ(seen.size(), 5u) << seen.at(0);
  EXPECT_EQ(seen[0], "GET / HTTP/1.1\r\n\r\n");
  // Only the beginning is compared, because the port number differs from run to run.
  EXPECT_EQ(seen[1].rfind("cannot reach port ", 0), 0u) << seen[1];
  EXPECT_EQ(seen[2], "bad port");
  EXPECT_EQ(seen[3], "not supported");
  EXPECT_EQ(seen[4], "not supported");
}

}  // namespace
}  // namespace velbrook::standin

namespace velbrook::standin {
namespace {

using namespace testing;

TEST(Ask, ReportsWhatTheServiceSaysInOneLine) {
  const struct {
    const char* knobs;
    bool configured;
    int devices;
    service::Awake awake;
    // The cases also cover the wording: "1 paired device" against "0 paired devices", and a relay
    // error put in brackets.
    const char* tail;  // after "velbrookd <version> on <host>: "
  } cases[] = {
      {"{}", false, 0, service::Awake::off, "relay not set up, 0 paired devices, keep-awake off"},
      {R"({"version":"3.0.0"})", true, 1, service::Awake::plugged,
       "relay connecting, 1 paired device, keep-awake plugged (holding)"},
      {R"({"connected":true})", true, 2, service::Awake::working,
       "relay connected, 2 paired devices, keep-awake working"},
      {R"({"relay_error":"no route to the relay"})", true, 0, service::Awake::off,
       "relay not connected (no route to the relay), 0 paired devices, keep-awake off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs);
    Home h;
    h.knobs(c.knobs);
    ASSERT_TRUE(h.paths().ensure_dirs());
    if (c.configured) configure(h.paths());
    std::vector<service::Device> devices;
    // The keys differ by their letter: all a for the first and all b for the second. The letters
    // are hex digits up to f, so this works for at most 6 devices.
    for (int i = 0; i < c.devices; ++i) devices.push_back({"d", std::string(64, 'a' + i), 1, 0});
    ASSERT_TRUE(service::write_devices(h.paths(), devices));
    ASSERT_TRUE(service::write_awake(h.paths(), c.awake));
    h.start();
    rt::Runtime rt;
    auto r = run(rt, ask_service(h.paths()));
    ASSERT_TRUE(r) << r.error();
    const std::string line = report_line(*r);
    const std::string version = std::string_view(c.knobs).find("3.0.0") != std::string_view::npos
                                    ? "3.0.0" : VELBROOK_VERSION;
    EXPECT_EQ(line.rfind("velbrookd " + version + " on ", 0), 0u) << line;
    // The host name before the first ": " depends on the machine, so the rest of the line is
    // compared from there on.
    EXPECT_EQ(line.substr(line.find(": ") + 2), c.tail);
  }
}

TEST(Ask, SaysWhichStepFailed) {
  Home h;
  rt::Runtime rt;
  // Nothing runs in this home yet, so the ask fails at its first step, and the prefix names that
  // step.
  auto none = run(rt, ask_service(h.paths()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("open the pipe: ", 0), 0u) << none.error();

  h.knobs(R"({"local":"unknown op"})");
  h.start();
  auto older = run(rt, ask_service(h.paths()));
  ASSERT_FALSE(older);
  // Here the session and the request went through. The text after the prefix is the service's own
  // error, passed on unchanged.
  EXPECT_EQ(older.error(), "the status: unknown op");
}

TEST(Session, ADirectGreetingIsAnsweredOnTheLocalSessionToo) {
  Home h;
  h.start();
  rt::Runtime rt({.worker_threads = 2});
  auto said = run(rt, [&]() -> Awaitable<std::string> {
    auto session = co_await dial(h.paths());
    if (!session) co_return session.error();
    p2p::DirectSettings settings;
    settings.probe.loopback = true;
    p2p::AttemptOptions o;
    auto& t = o.timings;
    // The limits are generous so that a slow machine does not turn a working attempt into a
    // timeout, which would be neither of the two accepted results.
    t.answer = t.echo = t.ready = t.quic_echo = t.carrier = t.route = 3000ms;
    t.punch.give_up = 1000ms;
    t.quic.connect = 3000ms;
    auto path = co_await p2p::try_direct_path(session->weak(), session->route(), settings, o);
    // An attempt that ran through but was not worth a switch also comes back as an error, with the
    // text "not quicker".
    co_return path ? std::string("direct") : path.error();
  }());
  // Over a local socket the direct path is seldom quicker; either way the
  // signalling went through to its end (no reset, no silence).
  EXPECT_TRUE(said == "not quicker" || said == "direct") << said;
}

}  // namespace
}  // namespace velbrook::standin
