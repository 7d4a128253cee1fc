#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velbrook/net/forward.h"

#include <gtest/gtest.h>

#include "net_support.h"
#include "velbrook/net/direct.h"

namespace velbrook::net {
namespace {

using namespace testing;
namespace asio = rt::asio;

std::string event_text(const std::optional<StreamEvent>& ev) {
  if (!ev) return "none";
  if (auto* d = std::get_if<StreamData>(&*ev)) return "data:" + text(d->bytes);
  if (std::holds_alternative<StreamClosed>(*ev)) return "closed";
  return "reset:" + std::get<StreamReset>(*ev).reason;
}

// A page's own session over a page pipe, accepted here and forwarded to a
// far session whose other end stands for the computer.
struct Chain {
  Session page;      // the page's session (initiator over the page pipe)
  Session near;      // this end of the page's session
  Session far;       // this end of the computer's session
  Session computer;  // the computer's end
  rt::WatchReceiver<Busy> busy_seen;
  BusyCounter busy;
  rt::Task<void> forwarder;
};

// Held by pointer: the forwarder keeps references to the two sessions.
Awaitable<std::unique_ptr<Chain>> chain() {
  auto ex = co_await asio::this_coro::executor;
  auto owned = std::make_unique<Chain>();
  Chain& c = *owned;
  auto host = *noise::Keypair::generate();
  auto pagekey = *noise::Keypair::generate();
  auto [p, d] = rt::duplex(ex, 1 << 18);
  Authorize allow = [](const noise::Key&, std::span<const std::uint8_t>) { return true; };
  auto acc = rt::spawn(ex, accept_direct(std::move(d), host.private_key, allow));
  auto dialed = co_await dial_direct(std::move(p), pagekey.private_key, host.public_key,
                                     std::span<const std::uint8_t>{});
  auto accepted = co_await acc.join();
  if (!dialed || !accepted || !*accepted) {
    ADD_FAILURE() << "no direct link";
    co_return owned;
  }
  c.page = std::move(*dialed);
  c.near = std::move((*accepted)->session);
  auto [x, y] = socket_pair(ex);
  auto ch = handshake();
  c.far = Session::start(ex, framed_carrier(std::move(x)), std::move(ch.initiator), 0);
  c.computer = Session::start(ex, framed_carrier(std::move(y)), std::move(ch.responder), 1);
  auto [tx, rx] = rt::watch(Busy{});
  c.busy = std::make_shared<rt::WatchSender<Busy>>(std::move(tx));
  c.busy_seen = std::move(rx);
  c.forwarder = rt::spawn(ex, [](Session& n, Session& f, BusyCounter b) -> Awaitable<void> {
    co_await forward_streams(n, f, std::move(b));
  }(c.near, c.far, c.busy));
  co_return owned;
}

Awaitable<void> settle() { co_await rt::steady_clock().sleep(30ms); }

Awaitable<void> forwarding() {
  auto owned = co_await chain();
  Chain& c = *owned;
  // A terminal stream: the greeting arrives unchanged and the pair counts
  // as busy while it runs.
  auto term = co_await c.page.open(bytes(R"({"kind":"term","id":"t1"})"));
  auto at_computer = co_await c.computer.accept();
  EXPECT_TRUE(term && at_computer);
  if (!term || !at_computer) co_return;
  EXPECT_EQ(text(at_computer->first), R"({"kind":"term","id":"t1"})");
  EXPECT_EQ(c.busy_seen.get(), (Busy{1, 1}));

  // Parts pass through unchanged, one message each.
  Message part1 = bytes("\x01" "abc");
  Message part2 = bytes("\x01");
  Message last = bytes("def");
  for (auto* m : {&part1, &part2, &last}) EXPECT_TRUE(co_await term->write(*m));
  for (auto* m : {&part1, &part2, &last})
    EXPECT_EQ(event_text(co_await at_computer->stream.recv()), "data:" + text(*m));
  EXPECT_TRUE(co_await at_computer->stream.write(bytes("\x01" "x")));
  EXPECT_EQ(event_text(co_await term->recv()), "data:\x01x");

  // A control stream does not count.
  auto control = co_await c.page.open(bytes(R"({"kind":"control"})"));
  auto control_far = co_await c.computer.accept();
  EXPECT_TRUE(control && control_far);
  EXPECT_EQ(c.busy_seen.get(), (Busy{1, 1}));

  // The computer cannot open streams towards the page.
  auto back = co_await c.computer.open(bytes(R"({"kind":"term"})"));
  EXPECT_TRUE(back);
  if (back) {
    EXPECT_EQ(event_text(co_await back->recv()), "reset:not supported");
  }

  // The page closes: the computer sees the close, and the busy count drops.
  term->close();
  EXPECT_EQ(event_text(co_await at_computer->stream.recv()), "closed");
  co_await settle();
  EXPECT_EQ(c.busy_seen.get(), (Busy{0, 1}));

  // The computer resets with a reason: the page sees that reason.
  if (control_far) control_far->stream.reset("bye now");
  if (control) {
    EXPECT_EQ(event_text(co_await control->recv()), "reset:bye now");
  }

  // A chat stream with other keys counts again, from zero.
  auto chat = co_await c.page.open(bytes(R"({"id":4,"kind":"chat"})"));
  auto chat_far = co_await c.computer.accept();
  EXPECT_TRUE(chat && chat_far);
  EXPECT_EQ(c.busy_seen.get(), (Busy{1, 2}));
  // Not JSON: not busy.
  auto raw = co_await c.page.open(bytes("not json"));
  auto raw_far = co_await c.computer.accept();
  EXPECT_TRUE(raw && raw_far);
  EXPECT_EQ(c.busy_seen.get(), (Busy{1, 2}));

  // The computer's session ends: the forwarder returns, and streams the
  // page still holds are reset.
  c.computer.end();
  auto done = co_await rt::with_deadline(c.forwarder.join(), 5s);
  EXPECT_TRUE(done);
  if (chat) {
    EXPECT_EQ(event_text(co_await chat->recv()), "reset:connection closed");
  }
  co_await settle();
  EXPECT_EQ(c.busy_seen.get(), (Busy{0, 2}));
}

TEST(Forward, PageStreamsReachTheComputer) {
  rt::Runtime rt;
  run(rt, forwarding());
}

Awaitable<void> far_gone() {
  auto owned = co_await chain();
  Chain& c = *owned;
  // The far session ends: the forwarder returns by itself.
  c.computer.end();
  auto done = co_await rt::with_deadline(c.forwarder.join(), 5s);
  EXPECT_TRUE(done);
  // Its caller then ends the near session, and what the page opened in the
  // meantime is reset rather than left hanging.
  auto s = co_await c.page.open(bytes(R"({"kind":"term"})"));
  c.near.end();
  EXPECT_TRUE(s);
  if (s) {
    auto ev = event_text(co_await s->recv());
    EXPECT_EQ(ev.rfind("reset:", 0), 0u) << ev;
  }
  EXPECT_EQ(c.busy_seen.get(), (Busy{0, 0}));
}

TEST(Forward, ReturnsWhenTheFarSessionEnds) {
  rt::Runtime rt;
  run(rt, far_gone());
}

Awaitable<void> credit_after_send() {
  auto owned = co_await chain();
  Chain& c = *owned;
  auto s = co_await c.page.open(bytes("bulk"));
  auto far = co_await c.computer.accept();
  EXPECT_TRUE(s && far);
  if (!s || !far) co_return;
  // The computer reads nothing: what the page may have in flight is bounded
  // by the two windows (the far stream's and the page stream's), not more.
  auto ex = co_await asio::this_coro::executor;
  std::atomic<std::size_t> written{0};
  auto pump = rt::spawn(ex, [](StreamWriter w, std::atomic<std::size_t>& n) -> Awaitable<void> {
    for (int i = 0; i < 40; ++i) {
      if (!co_await w.write(std::vector<std::uint8_t>(60000, 'q'))) co_return;
      n += 60000;
    }
  }(s->writer(), written));
  co_await rt::steady_clock().sleep(200ms);
  EXPECT_LE(written.load(), 2 * mux::STREAM_WINDOW + 60000);
  EXPECT_GE(written.load(), mux::STREAM_WINDOW - 60000);
  // Once the computer reads and reports, everything gets through.
  std::size_t got = 0;
  while (got < 40 * 60000) {
    auto ev = co_await far->stream.recv();
    auto* d = ev ? std::get_if<StreamData>(&*ev) : nullptr;
    EXPECT_TRUE(d);
    if (!d) co_return;
    got += d->bytes.size();
    far->stream.consumed(d->bytes.size());
  }
  (void)co_await pump.join();
  EXPECT_EQ(written.load(), 40u * 60000);
}

TEST(Forward, CreditReturnsOnlyAfterTheDataLeftOnTheOtherSession) {
  rt::Runtime rt;
  run(rt, credit_after_send());
}

}  // namespace
}  // namespace velbrook::net
