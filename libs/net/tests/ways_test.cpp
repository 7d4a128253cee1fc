// g++ 12 pairs Asio's aligned coroutine frame allocation with the wrong
// deallocation when it inlines a coroutine's ramp into a test body, and
// warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velbrook/net/ways.h"

#include <gtest/gtest.h>

#include <atomic>

#include "net_support.h"

namespace velbrook::net {
namespace {

using namespace testing;
namespace asio = rt::asio;

Message control(std::uint8_t kind, std::uint64_t a, std::uint64_t b, std::size_t extra = 0) {
  Message m(17 + extra, 0xEE);
  m[0] = kind;
  for (int i = 0; i < 8; ++i) m[1 + i] = static_cast<std::uint8_t>(a >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) m[9 + i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
  return m;
}
Message data(std::uint64_t seq, std::string_view body) {
  Message m = control(0x00, seq, 0);
  m.resize(9);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
// Session messages are at least 21 bytes; these stand in for them.
Message msg(std::string_view tag) {
  std::string s(tag);
  s.resize(24, '.');
  return bytes(s);
}

std::string show(const WaysEvent& ev) {
  if (auto* m = std::get_if<Message>(&ev)) return "msg:" + text(*m);
  if (auto* e = std::get_if<WaysEnd>(&ev)) return "end:" + e->reason;
  return "idle";
}

// A Ways whose carriers' far ends the test drives raw, on a manual clock.
struct Rig {
  rt::ManualClock clock;
  rt::Notify wake;
  std::unique_ptr<Ways> ways;
  rt::WatchReceiver<Route> route;
  std::optional<UnixSocket> base_peer;
  std::optional<UnixSocket> direct_peer;
  EndFlag base_end;
  std::shared_ptr<std::atomic<std::uint64_t>> live = std::make_shared<std::atomic<std::uint64_t>>(0);

  Awaitable<void> init(WaysTimings t = {}) {
    auto ex = co_await asio::this_coro::executor;
    auto [x, y] = socket_pair(ex);
    base_peer.emplace(std::move(y));
    auto [tx, rx] = rt::watch(Route{});
    route = std::move(rx);
    Carrier c = framed_carrier(std::move(x));
    base_end = c.end_flag;
    ways = std::make_unique<Ways>(ex, std::move(c), std::move(tx), wake, clock, t);
    // The first keepalive goes out as soon as the ways are first polled.
    EXPECT_TRUE(std::holds_alternative<WaysIdle>(ways->poll()));
    EXPECT_EQ(co_await frame(*base_peer), SourceItem(Message{}));
  }
  Awaitable<void> add_direct(std::chrono::milliseconds timeout = 1000ms) {
    auto ex = co_await asio::this_coro::executor;
    auto [x, y] = socket_pair(ex);
    direct_peer.emplace(std::move(y));
    ways->add_direct(DirectParts{framed_carrier(std::move(x)), [l = live] { return l->load(); },
                                 nullptr, timeout});
    // The first acknowledgement announces the carrier.
    EXPECT_EQ(co_await frame(*direct_peer), SourceItem(control(0x01, 0, 0)));
  }
  // Drives the ways until a message or an end (or 5 s of real time).
  Awaitable<WaysEvent> next() {
    auto r = co_await rt::race(drive(), rt::steady_clock().sleep(5s));
    if (r.index() == 1) co_return WaysIdle{};
    co_return std::move(std::get<0>(r));
  }
  Awaitable<WaysEvent> drive() {
    for (;;) {
      auto ev = ways->poll();
      if (std::holds_alternative<Message>(ev) || std::holds_alternative<WaysEnd>(ev)) co_return ev;
      if (std::holds_alternative<WaysAgain>(ev)) continue;
      auto d = ways->deadline();
      if (d > clock.now()) (void)co_await rt::with_deadline_at(clock, wake.wait(), d);
    }
  }
  // Lets the ways handle what has arrived, without waiting for a message.
  Awaitable<void> pump() {
    co_await rt::steady_clock().sleep(20ms);
    for (int i = 0; i < 100; ++i) {
      auto ev = ways->poll();
      EXPECT_FALSE(std::holds_alternative<WaysEnd>(ev)) << show(ev);
      if (!std::holds_alternative<WaysAgain>(ev)) break;
    }
  }
  static Awaitable<SourceItem> frame(UnixSocket& s) {
    auto r = co_await rt::race(read_frame(s), rt::steady_clock().sleep(5s));
    if (r.index() == 1) co_return SourceFailure{"nothing came"};
    co_return std::move(std::get<0>(r));
  }
  static Awaitable<void> put(UnixSocket& s, Message m) {
    EXPECT_TRUE(co_await write_frame(s, m));
  }
};

TEST(Ways, KeepalivesAtOnceAndThenEveryPeriod) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Rig r;
    co_await r.init();
    auto driver = rt::spawn(ex, r.next());
    r.clock.advance(19s);
    co_await r.put(*r.base_peer, Message{});  // heard: no silence
    co_await rt::steady_clock().sleep(20ms);
    r.clock.advance(1s);
    EXPECT_EQ(co_await Rig::frame(*r.base_peer), SourceItem(Message{}));
    // A 17-byte message whose first byte is not 0xFF is a session message.
    Message odd = control(0x01, 1, 2);
    co_await r.put(*r.base_peer, odd);
    auto ev = co_await driver.join();
    EXPECT_TRUE(ev && std::get_if<Message>(&*ev) && *std::get_if<Message>(&*ev) == odd);
  }());
}

TEST(Ways, BaseSilenceEndsTheSession) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Rig r;
    co_await r.init();
    auto driver = rt::spawn(ex, r.next());
    for (int i = 0; i < 4; ++i) {
      r.clock.advance(20s);
      co_await rt::steady_clock().sleep(10ms);
    }
    auto ev = co_await driver.join();
    EXPECT_EQ(ev ? show(*ev) : "", "end:peer stopped responding");
  }());
}

TEST(Ways, ClaimsBeyondWhatWasSentOrDeliveredAreViolations) {
  struct Case {
    const char* name;
    bool on_direct;
    Message m;
  } cases[] = {
      {"switch-back acknowledging unsent messages", false, control(0xFF, 1, 0)},
      {"switch-back resuming past what was delivered", false, control(0xFF, 0, 1)},
      {"acknowledgement of unsent messages", true, control(0x01, 1, 0)},
      {"16-byte acknowledgement", true, [] {
         Message m = control(0x01, 0, 0);
         m.pop_back();
         return m;
       }()},
      {"short direct message", true, Message{0x00, 1, 2}},
      {"unknown direct kind", true, control(0x07, 0, 0)},
  };
  for (auto& c : cases) {
    rt::Runtime rt;
    run(rt, [](const Case& k) -> Awaitable<void> {
      Rig r;
      co_await r.init();
      if (k.on_direct) co_await r.add_direct();
      co_await r.put(k.on_direct ? *r.direct_peer : *r.base_peer, k.m);
      auto ev = co_await r.next();
      EXPECT_EQ(show(ev), "end:protocol violation: messages out of count") << k.name;
    }(c));
  }
}

TEST(Ways, AcknowledgementsWithOrWithoutExtraBytesAlike) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    Rig r;
    co_await r.init();
    co_await r.add_direct();
    EXPECT_TRUE(r.ways->send(msg("m0")));
    EXPECT_TRUE(r.ways->send(msg("m1")));
    EXPECT_EQ(co_await Rig::frame(*r.direct_peer), SourceItem(data(0, text(msg("m0")))));
    EXPECT_EQ(co_await Rig::frame(*r.direct_peer), SourceItem(data(1, text(msg("m1")))));
    EXPECT_EQ(r.ways->resend_queued(), 2u);
    co_await r.put(*r.direct_peer, control(0x01, 1, 1));
    co_await r.pump();
    EXPECT_EQ(r.ways->resend_queued(), 1u);
    co_await r.put(*r.direct_peer, control(0x01, 2, 2, 5));
    co_await r.put(*r.direct_peer, Message{});  // empty: ignored
    co_await r.pump();
    EXPECT_EQ(r.ways->resend_queued(), 0u);
    EXPECT_TRUE(r.ways->has_direct());
  }());
}

TEST(Ways, DirectMessageOvertakingTheBaseIsReordered) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    Rig r;
    co_await r.init();
    co_await r.add_direct();
    co_await r.put(*r.direct_peer, data(1, "second-message-on-direct"));
    co_await r.pump();
    EXPECT_GT(r.ways->reorder_bytes(), 0u);
    // Acknowledged at once, with nothing delivered in order yet.
    EXPECT_EQ(co_await Rig::frame(*r.direct_peer), SourceItem(control(0x01, 0, 1)));
    co_await r.put(*r.base_peer, msg("first-on-base"));
    EXPECT_EQ(show(co_await r.next()), "msg:" + text(msg("first-on-base")));
    EXPECT_EQ(show(co_await r.next()), "msg:second-message-on-direct");
    EXPECT_EQ(r.ways->reorder_bytes(), 0u);
    // The gap closed: another acknowledgement.
    EXPECT_EQ(co_await Rig::frame(*r.direct_peer), SourceItem(control(0x01, 2, 1)));
  }());
}

TEST(Ways, DroppingTheDirectCarrierResendsOnTheBase) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    Rig r;
    co_await r.init();
    EXPECT_TRUE(r.ways->send(msg("raw0")));  // before the direct carrier: raw, seq 0
    EXPECT_EQ(co_await Rig::frame(*r.base_peer), SourceItem(msg("raw0")));
    co_await r.add_direct();
    EXPECT_EQ(r.route.get(), (Route{true, false}));
    const auto path = r.ways->path_generation();
    EXPECT_TRUE(r.ways->send(msg("d1")));
    EXPECT_TRUE(r.ways->send(msg("d2")));
    (void)co_await Rig::frame(*r.direct_peer);
    (void)co_await Rig::frame(*r.direct_peer);
    co_await r.put(*r.direct_peer, control(0x01, 2, 1));  // d1 acknowledged
    co_await r.pump();
    EXPECT_TRUE(r.ways->drop_direct());
    EXPECT_EQ(r.ways->path_generation(), path + 1);
    EXPECT_EQ(r.route.get(), (Route{false, false}));
    // One switch-back (next in 0, first resent 2), then d2 raw.
    EXPECT_EQ(co_await Rig::frame(*r.base_peer), SourceItem(control(0xFF, 0, 2)));
    EXPECT_EQ(co_await Rig::frame(*r.base_peer), SourceItem(msg("d2")));
    // The direct carrier's far end sees it close.
    EXPECT_EQ(co_await Rig::frame(*r.direct_peer), SourceItem(SourceEnd{}));
    // Later messages go raw on the base.
    EXPECT_TRUE(r.ways->send(msg("after")));
    EXPECT_EQ(co_await Rig::frame(*r.base_peer), SourceItem(msg("after")));
  }());
}

TEST(Ways, ThePeersSwitchBackIsAnsweredWithOurs) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    Rig r;
    co_await r.init();
    co_await r.add_direct();
    EXPECT_TRUE(r.ways->send(msg("u0")));
    (void)co_await Rig::frame(*r.direct_peer);
    // The peer dropped its direct carrier: it expects 0 next and resends
    // from 0. It has not seen u0, so u0 comes again raw.
    co_await r.put(*r.base_peer, control(0xFF, 0, 0));
    co_await r.put(*r.base_peer, msg("p0"));
    EXPECT_EQ(show(co_await r.next()), "msg:" + text(msg("p0")));
    EXPECT_FALSE(r.ways->has_direct());
    EXPECT_EQ(co_await Rig::frame(*r.base_peer), SourceItem(control(0xFF, 0, 0)));
    EXPECT_EQ(co_await Rig::frame(*r.base_peer), SourceItem(msg("u0")));
  }());
}

struct BaseLostCase {
  const char* name;
  bool end_flag;
  bool gap;
  const char* want;  // at once; empty: lives on for the silence period
};

Awaitable<void> base_lost(BaseLostCase k) {
  auto ex = co_await asio::this_coro::executor;
  Rig r;
  co_await r.init();
  co_await r.add_direct();
  if (k.gap) {
    co_await r.put(*r.direct_peer, data(5, "ahead-of-the-base-messages"));
    co_await r.pump();
    (void)co_await Rig::frame(*r.direct_peer);
  }
  if (k.end_flag) r.base_end->store(1);
  r.base_peer->close();
  if (*k.want) {
    EXPECT_EQ(show(co_await r.next()), k.want) << k.name;
    co_return;
  }
  co_await r.pump();
  EXPECT_FALSE(r.ways->has_base()) << k.name;
  EXPECT_EQ(r.route.get(), (Route{true, true})) << k.name;
  // An acknowledgement tells the peer where we are.
  EXPECT_EQ(co_await Rig::frame(*r.direct_peer), SourceItem(control(0x01, 0, 0))) << k.name;
  // Traffic on the direct carrier keeps flowing...
  co_await r.put(*r.direct_peer, data(0, "over-the-direct-carrier-only"));
  EXPECT_EQ(show(co_await r.next()), "msg:over-the-direct-carrier-only") << k.name;
  // ...with the liveness value changing, until the silence period ends it.
  auto driver = rt::spawn(ex, r.next());
  for (int i = 0; i < 600; ++i) {
    r.live->fetch_add(1);
    r.clock.advance(100ms);
    if (driver.is_finished()) break;
    co_await rt::steady_clock().sleep(1ms);
  }
  auto ev = co_await driver.join();
  EXPECT_EQ(ev ? show(*ev) : "", "end:connection closed") << k.name;
}

TEST(Ways, BaseLostWhileDirectIsUp) {
  const BaseLostCase cases[] = {
      {"goes on over the direct carrier", false, false, ""},
      {"end flag set", true, false, "end:connection closed"},
      {"reorder buffer not empty", false, true, "end:connection closed"},
  };
  for (const auto& c : cases) {
    rt::Runtime rt;
    run(rt, base_lost(c));
  }
}

TEST(Ways, LivenessRuleDropsAStuckDirectCarrier) {
  for (bool alive : {false, true}) {
    rt::Runtime rt;
    run(rt, [](bool keep_alive) -> Awaitable<void> {
      Rig r;
      co_await r.init();
      co_await r.add_direct(1000ms);
      EXPECT_TRUE(r.ways->send(msg("never-acked")));
      (void)co_await Rig::frame(*r.direct_peer);
      for (int i = 0; i < 15; ++i) {
        if (keep_alive) r.live->fetch_add(1);
        r.clock.advance(100ms);
        co_await r.pump();
      }
      EXPECT_EQ(r.ways->has_direct(), keep_alive);
      if (!keep_alive) {
        EXPECT_EQ(co_await Rig::frame(*r.base_peer), SourceItem(control(0xFF, 0, 0)));
        EXPECT_EQ(co_await Rig::frame(*r.base_peer), SourceItem(msg("never-acked")));
      }
    }(alive));
  }
}

TEST(Ways, ASecondDirectCarrierIsRefused) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Rig r;
    co_await r.init();
    co_await r.add_direct();
    auto [x, y] = socket_pair(ex);
    bool held = true;
    auto holder = std::shared_ptr<void>(nullptr, [&held](void*) { held = false; });
    r.ways->add_direct(DirectParts{framed_carrier(std::move(x)), [] { return 0; }, holder, 1000ms});
    holder.reset();
    EXPECT_FALSE(held);  // the offered holder went with the refusal
    auto got = co_await Rig::frame(y);
    EXPECT_EQ(got, SourceItem(SourceEnd{}));
    EXPECT_TRUE(r.ways->has_direct());
  }());
}

TEST(Ways, TheDirectCarriersResendQueueIsBounded) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Rig r;
    co_await r.init();
    co_await r.add_direct();
    // The peer reads the direct carrier but never acknowledges.
    auto sink = rt::spawn(ex, [](UnixSocket s) -> Awaitable<void> {
      for (;;) {
        auto f = co_await read_frame(s);
        if (!std::holds_alternative<Message>(f)) co_return;
      }
    }(std::move(*r.direct_peer)));
    Message big(60000, 'z');
    std::size_t sent = 0;
    while (r.ways->has_direct() && sent < 2 * MAX_RESEND_BYTES) {
      EXPECT_TRUE(r.ways->send(big));
      sent += big.size();
    }
    EXPECT_FALSE(r.ways->has_direct());
    EXPECT_GT(sent, MAX_RESEND_BYTES);
    EXPECT_LE(sent, MAX_RESEND_BYTES + big.size());
    EXPECT_EQ(r.ways->resend_queued(), 0u);  // all handed to the base carrier
  }());
}

}  // namespace
}  // namespace velbrook::net

namespace velbrook::net {
namespace {

// A sink that only records what it was asked to do.
struct RecordingSink final : MessageSink {
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  Awaitable<Result<void, std::string>> ready() override { co_return Result<void, std::string>(); }
  Result<void, std::string> start_send(Message m) override {
    log->push_back(std::to_string(m.size()));
    return {};
  }
  Awaitable<Result<void, std::string>> flush() override {
    log->push_back("flush");
    co_return Result<void, std::string>();
  }
  Awaitable<Result<void, std::string>> close() override {
    log->push_back("close");
    co_return Result<void, std::string>();
  }
};

Awaitable<void> batches() {
  auto sink = std::make_unique<RecordingSink>();
  auto log = sink->log;
  auto [tx, rx] = rt::unbounded_channel<Message>();
  for (int i = 0; i < 100; ++i) (void)tx.send(Message(10000));
  tx = {};
  co_await carrier_writer_task(std::move(sink), std::move(rx));
  // 26 messages make 260000 bytes; the 27th takes the batch past 262143 and
  // is still part of it.
  std::vector<std::string> want;
  for (int batch : {27, 27, 27, 19}) {
    for (int i = 0; i < batch; ++i) want.push_back("10000");
    want.push_back("flush");
  }
  want.push_back("close");
  EXPECT_EQ(*log, want);
}

TEST(CarrierWriter, OneFlushCarriesABatchUpToTheMessageThatPassesTheLimit) {
  rt::Runtime rt;
  run(rt, batches());
}

}  // namespace
}  // namespace velbrook::net
