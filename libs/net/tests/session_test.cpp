#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velbrook/net/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "net_support.h"

namespace velbrook::net {
namespace {

using namespace testing;
namespace asio = rt::asio;

struct Two {
  Session a;  // side 0
  Session b;  // side 1
};

Awaitable<Two> connect(SessionOptions opts = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto [x, y] = socket_pair(ex);
  auto ch = handshake();
  Two t;
  t.a = Session::start(ex, framed_carrier(std::move(x)), std::move(ch.initiator), 0, opts);
  t.b = Session::start(ex, framed_carrier(std::move(y)), std::move(ch.responder), 1, opts);
  co_return t;
}

// Lets every task that can run, run (on the real clock, briefly).
Awaitable<void> settle(std::chrono::milliseconds d = 30ms) { co_await rt::steady_clock().sleep(d); }

std::string event_text(const std::optional<StreamEvent>& ev) {
  if (!ev) return "none";
  if (auto* d = std::get_if<StreamData>(&*ev)) return "data:" + text(d->bytes);
  if (std::holds_alternative<StreamClosed>(*ev)) return "closed";
  return "reset:" + std::get<StreamReset>(*ev).reason;
}

TEST(Session, StreamsOpenedByBothSidesCarryDataAndGreetings) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto t = co_await connect();
    auto s1 = co_await t.a.open(bytes(R"({"kind":"control"})"));
    EXPECT_TRUE(s1);
    auto in1 = co_await t.b.accept();
    EXPECT_TRUE(in1);
    if (!s1 || !in1) co_return;
    EXPECT_EQ(text(in1->first), R"({"kind":"control"})");
    EXPECT_EQ(s1->id() % 2, 1u);  // side 0 opens odd ids
    EXPECT_TRUE(co_await s1->write(bytes("ping")));
    EXPECT_EQ(event_text(co_await in1->stream.recv()), "data:ping");
    EXPECT_TRUE(co_await in1->stream.write(bytes("pong")));
    EXPECT_EQ(event_text(co_await s1->recv()), "data:pong");
    // Empty data is data too.
    EXPECT_TRUE(co_await s1->write({}));
    EXPECT_EQ(event_text(co_await in1->stream.recv()), "data:");

    auto s2 = co_await t.b.open(bytes("second"));
    auto in2 = co_await t.a.accept();
    EXPECT_TRUE(s2 && in2);
    if (!s2 || !in2) co_return;
    EXPECT_EQ(s2->id() % 2, 0u);
    EXPECT_EQ(text(in2->first), "second");
    EXPECT_TRUE(co_await in2->stream.write(bytes("x")));
    EXPECT_EQ(event_text(co_await s2->recv()), "data:x");
  }());
}

TEST(Session, CloseAndResetInBothDirections) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto t = co_await connect();
    for (int dir = 0; dir < 2; ++dir) {
      Session& opener = dir == 0 ? t.a : t.b;
      Session& acceptor = dir == 0 ? t.b : t.a;
      // Close: the peer sees Closed then none; the closer sees its own Closed.
      auto s = co_await opener.open(bytes("c"));
      auto in = co_await acceptor.accept();
      EXPECT_TRUE(s && in);
      if (!s || !in) co_return;
      s->close();
      s->close();  // once only
      EXPECT_EQ(event_text(co_await in->stream.recv()), "closed");
      EXPECT_EQ(event_text(co_await in->stream.recv()), "none");
      EXPECT_EQ(event_text(co_await s->recv()), "closed");
      // A write on a stream the peer has closed.
      expect_error(co_await in->stream.write(bytes("late")), "stream closed");
      in->stream.consumed(10);  // no effect, no failure

      // Reset from the acceptor's side, with its reason.
      auto s2 = co_await opener.open(bytes("r"));
      auto in2 = co_await acceptor.accept();
      EXPECT_TRUE(s2 && in2);
      if (!s2 || !in2) co_return;
      in2->stream.reset("went away");
      EXPECT_EQ(event_text(co_await s2->recv()), "reset:went away");
      EXPECT_EQ(event_text(co_await s2->recv()), "none");
      EXPECT_TRUE(s2->closed());
      s2->reset("nothing more");  // sends nothing
      EXPECT_EQ(event_text(co_await in2->stream.recv()), "closed");
    }
  }());
}

TEST(Session, ParkedWritesWaitForGrantsAndKeepTheirOrder) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto t = co_await connect();
    auto s = co_await t.a.open(bytes("bulk"));
    auto in = co_await t.b.accept();
    EXPECT_TRUE(s && in);
    if (!s || !in) co_return;
    // Four 60000-byte writes fit the 262144-byte window; the fifth parks,
    // and a small sixth waits behind it although it would fit.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await s->write(std::vector<std::uint8_t>(60000, 'a' + i)));
    auto w = s->writer();
    auto fifth = rt::spawn(ex, [](StreamWriter wr) -> Awaitable<Result<void, SessionError>> {
      co_return co_await wr.write(std::vector<std::uint8_t>(60000, 'e'));
    }(w));
    co_await settle();
    auto sixth = rt::spawn(ex, [](StreamWriter wr) -> Awaitable<Result<void, SessionError>> {
      co_return co_await wr.write(bytes("f"));
    }(w));
    co_await settle();
    EXPECT_FALSE(fifth.is_finished());
    EXPECT_FALSE(sixth.is_finished());
    // The reader takes the four and reports them used: grants make room.
    std::string got;
    while (got.size() < 4 * 60000) {
      auto ev = co_await in->stream.recv();
      auto* d = ev ? std::get_if<StreamData>(&*ev) : nullptr;
      EXPECT_TRUE(d);
      if (!d) co_return;
      got.append(d->bytes.begin(), d->bytes.end());
      in->stream.consumed(d->bytes.size());
    }
    auto r5 = co_await fifth.join();
    auto r6 = co_await sixth.join();
    EXPECT_TRUE(r5 && *r5);
    EXPECT_TRUE(r6 && *r6);
    auto e = co_await in->stream.recv();
    auto f = co_await in->stream.recv();
    EXPECT_EQ(event_text(e), "data:" + std::string(60000, 'e'));
    EXPECT_EQ(event_text(f), "data:f");
    EXPECT_EQ(got, std::string(60000, 'a') + std::string(60000, 'b') + std::string(60000, 'c') +
                       std::string(60000, 'd'));
    // Progress shows what the peer granted.
    EXPECT_GE(s->progress().get().granted, 4u * 60000 - 8192);
  }());
}

TEST(Session, ParkedWritesFailWhenTheStreamOrSessionGoes) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto t = co_await connect();
    for (int how = 0; how < 2; ++how) {
      auto s = co_await t.a.open(bytes("p"));
      auto in = co_await t.b.accept();
      EXPECT_TRUE(s && in);
      if (!s || !in) co_return;
      for (int i = 0; i < 4; ++i) (void)co_await s->write(std::vector<std::uint8_t>(60000, 'x'));
      auto parked = rt::spawn(ex, [](StreamWriter wr) -> Awaitable<Result<void, SessionError>> {
        co_return co_await wr.write(std::vector<std::uint8_t>(60000, 'y'));
      }(s->writer()));
      co_await settle();
      EXPECT_FALSE(parked.is_finished());
      if (how == 0) s->close();
      else t.a.end();
      auto r = co_await parked.join();
      EXPECT_TRUE(r);
      if (r) expect_error(*r, how == 0 ? "stream closed" : "connection lost");
    }
  }());
}

TEST(Session, EveryEndReasonReachesEveryStream) {
  struct Case {
    const char* name;
    int how;  // 0 end, 1 revoke, 2 the peer ends
    const char* here;
    const char* there;
  } cases[] = {
      {"end", 0, "reset:ended here", "reset:connection closed"},
      {"revoke", 1, "reset:access revoked", "reset:connection closed"},
      {"peer ends", 2, "reset:connection closed", "reset:ended here"},
  };
  for (const auto& c : cases) {
    rt::Runtime rt;
    run(rt, [](Case k) -> Awaitable<void> {
      auto t = co_await connect();
      std::vector<SessionStream> mine, theirs;
      for (int i = 0; i < 3; ++i) {
        auto s = co_await t.a.open(bytes("s"));
        auto in = co_await t.b.accept();
        if (!s || !in) co_return ADD_FAILURE();
        mine.push_back(std::move(*s));
        theirs.push_back(std::move(in->stream));
      }
      if (k.how == 0) t.a.end();
      else if (k.how == 1) t.a.revoke();
      else t.b.end();
      for (auto& s : mine) {
        EXPECT_EQ(event_text(co_await s.recv()), k.here) << k.name;
        EXPECT_EQ(event_text(co_await s.recv()), "none") << k.name;
      }
      for (auto& s : theirs) EXPECT_EQ(event_text(co_await s.recv()), k.there) << k.name;
      // The ended side answers "connection lost" without waiting.
      expect_error(co_await t.a.open(bytes("late")), "connection lost", k.name);
      expect_error(co_await mine[0].write(bytes("late")), "connection lost", k.name);
      EXPECT_FALSE(co_await t.a.accept()) << k.name;
      EXPECT_FALSE(co_await t.a.route().changed()) << k.name;  // the route watch closed
    }(c));
  }
}

TEST(Session, DroppedSessionWithStreamsStillHeld) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto t = co_await connect();
    auto s = co_await t.a.open(bytes("kept"));
    auto in = co_await t.b.accept();
    if (!s || !in) co_return ADD_FAILURE();
    auto writer = s->writer();
    auto opener = t.a.opener();
    t.a = Session{};  // the Session handle goes; the stream keeps the session
    EXPECT_TRUE(co_await s->write(bytes("still")));
    EXPECT_EQ(event_text(co_await in->stream.recv()), "data:still");
    // A stream the peer opens now is closed at once.
    auto late = co_await t.b.open(bytes("nobody listens"));
    if (!late) co_return ADD_FAILURE();
    EXPECT_EQ(event_text(co_await late->recv()), "closed");
    // The Opener does not count as a handle, but while handles live it opens.
    auto via = co_await opener.open(bytes("via opener"));
    EXPECT_TRUE(via);
    auto in2 = co_await t.b.accept();
    EXPECT_TRUE(in2);
    via = fail(SessionError::connection_lost());  // drops that stream
    // The writer alone still keeps it alive: its stream is closed, the
    // session is not.
    s = fail(SessionError::connection_lost());
    EXPECT_EQ(event_text(co_await in->stream.recv()), "closed");
    expect_error(co_await writer.write(bytes("writer")), "stream closed");
    EXPECT_TRUE(co_await t.b.open(bytes("probe")));
    // The last handle goes: the session ends, and the peer sees its carrier
    // close.
    writer = StreamWriter{};
    EXPECT_FALSE(co_await t.b.accept());
    expect_error(co_await opener.open(bytes("x")), "connection lost");
  }());
}

TEST(Session, OversizedWriteIsTheMultiplexersRefusal) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto t = co_await connect();
    auto s = co_await t.a.open(bytes("big"));
    if (!s) co_return ADD_FAILURE();
    expect_error(co_await s->write(std::vector<std::uint8_t>(60001)),
                 "message larger than MAX_PAYLOAD");
    expect_error(co_await t.a.open(std::vector<std::uint8_t>(60001)),
                 "message larger than MAX_PAYLOAD");
    // The session goes on.
    EXPECT_TRUE(co_await s->write(bytes("ok")));
  }());
}

TEST(Session, CommandThroughAWeakSenderAfterTheLastHandleDoesNothing) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto t = co_await connect();
    auto weak = t.a.weak();
    t.a = Session{};
    co_await settle();
    Session::command(weak, SessionCommand{cmd::End{}});  // nothing, no failure
    EXPECT_FALSE(weak.upgrade());
  }());
}

}  // namespace
}  // namespace velbrook::net

namespace velbrook::net {
namespace {

// One session whose peer is driven raw by the test, on a manual clock.
Awaitable<void> silent_peer() {
  auto ex = co_await asio::this_coro::executor;
  rt::ManualClock clock;
  auto [x, y] = socket_pair(ex);
  auto ch = handshake();
  SessionOptions opts;
  opts.clock = &clock;
  Session a = Session::start(ex, framed_carrier(std::move(x)), std::move(ch.initiator), 0, opts);
  auto s = co_await a.open(bytes("alone"));
  if (!s) co_return ADD_FAILURE();
  // The first keepalive at once (before or after the OPEN), the next one a
  // keepalive period later.
  auto f1 = co_await read_frame(y);
  auto f2 = co_await read_frame(y);
  EXPECT_TRUE(f1 == SourceItem(Message{}) || f2 == SourceItem(Message{}));
  EXPECT_FALSE(f1 == f2);
  clock.advance(20s);
  EXPECT_EQ(co_await read_frame(y), SourceItem(Message{}));
  // Nothing from the peer: after the silence period the session ends.
  for (int i = 0; i < 3; ++i) {
    clock.advance(20s);
    co_await settle(10ms);
  }
  EXPECT_EQ(event_text(co_await s->recv()), "reset:peer stopped responding");
}

TEST(Session, ASilentPeerEndsTheSession) {
  rt::Runtime rt;
  run(rt, silent_peer());
}

Awaitable<void> garbage_from_peer() {
  auto ex = co_await asio::this_coro::executor;
  auto [x, y] = socket_pair(ex);
  auto ch = handshake();
  Session a = Session::start(ex, framed_carrier(std::move(x)), std::move(ch.initiator), 0);
  auto s1 = co_await a.open(bytes("one"));
  auto s2 = co_await a.open(bytes("two"));
  if (!s1 || !s2) co_return ADD_FAILURE();
  EXPECT_TRUE(co_await write_frame(y, Message(40, 0x42)));
  EXPECT_EQ(event_text(co_await s1->recv()), "reset:noise: decrypt error");
  EXPECT_EQ(event_text(co_await s2->recv()), "reset:noise: decrypt error");
}

TEST(Session, AMessageThatDoesNotDecryptEndsIt) {
  rt::Runtime rt;
  run(rt, garbage_from_peer());
}

}  // namespace
}  // namespace velbrook::net

namespace velbrook::net {
namespace {

Awaitable<void> abandoned_open() {
  auto t = co_await connect();
  // The opener stops waiting before the answer comes.
  auto r = co_await rt::race(t.a.open(bytes("abandoned")), rt::yield());
  EXPECT_EQ(r.index(), 1u);
  // The peer sees the stream open and then close: nothing is left behind.
  auto in = co_await t.b.accept();
  EXPECT_TRUE(in);
  if (!in) co_return;
  EXPECT_EQ(text(in->first), "abandoned");
  EXPECT_EQ(event_text(co_await in->stream.recv()), "closed");
}

TEST(Session, AnOpenWhoseCallerStoppedWaitingLeavesNoStream) {
  rt::Runtime rt;
  run(rt, abandoned_open());
}

}  // namespace
}  // namespace velbrook::net

namespace velbrook::net {
namespace {

// Two sessions on a base socketpair and an added direct socketpair; the base
// is killed underneath, and the sessions live on over the direct carrier for
// the silence period only.
Awaitable<void> base_lost_between_sessions() {
  auto ex = co_await asio::this_coro::executor;
  SessionOptions opts;
  opts.timings.keepalive = 50ms;
  opts.timings.silence = 600ms;
  opts.timings.check = 10ms;
  auto [x, y] = socket_pair(ex);
  const int base_fd = ::dup(x.native_handle());
  auto ch = handshake();
  Session a = Session::start(ex, framed_carrier(std::move(x)), std::move(ch.initiator), 0, opts);
  Session b = Session::start(ex, framed_carrier(std::move(y)), std::move(ch.responder), 1, opts);
  auto s = co_await a.open(bytes("over both"));
  auto in = co_await b.accept();
  if (!s || !in) co_return ADD_FAILURE();

  auto [p, q] = socket_pair(ex);
  auto live = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto liveness = [live] { return live->fetch_add(1); };  // always changing
  Session::command(a.weak(), SessionCommand{cmd::AddDirect{DirectParts{framed_carrier(std::move(p)), liveness, nullptr, 200ms}}});
  Session::command(b.weak(), SessionCommand{cmd::AddDirect{DirectParts{framed_carrier(std::move(q)), liveness, nullptr, 200ms}}});
  auto ra = a.route();
  while (!ra.get().direct) EXPECT_TRUE(co_await ra.changed());
  EXPECT_TRUE(co_await s->write(bytes("via direct")));
  EXPECT_EQ(event_text(co_await in->stream.recv()), "data:via direct");

  // The base carrier dies.
  ::shutdown(base_fd, SHUT_RDWR);
  ::close(base_fd);
  while (!ra.get().relay_lost) EXPECT_TRUE(co_await ra.changed());
  EXPECT_EQ(ra.get(), (Route{true, true}));
  EXPECT_EQ(ra.get().serialize(), R"({"direct":true,"relayLost":true})");
  // Streams still work both ways over the direct carrier alone...
  EXPECT_TRUE(co_await in->stream.write(bytes("back via direct")));
  EXPECT_EQ(event_text(co_await s->recv()), "data:back via direct");
  // ...until the silence period has passed since the base was lost.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(event_text(co_await s->recv()), "reset:connection closed");
  auto lived = std::chrono::steady_clock::now() - started;
  EXPECT_GE(lived, 400ms);
  EXPECT_EQ(event_text(co_await in->stream.recv()), "reset:connection closed");
}

TEST(Session, LosingTheBaseLeavesTheDirectCarrierForTheSilencePeriod) {
  rt::Runtime rt;
  run(rt, base_lost_between_sessions());
}

}  // namespace
}  // namespace velbrook::net
