#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velbrook/net/direct.h"

#include <gtest/gtest.h>

#include "net_support.h"

namespace velbrook::net {
namespace {

using namespace testing;
namespace asio = rt::asio;
using relay::RelayError;

struct Keys {
  noise::Keypair host = *noise::Keypair::generate();
  noise::Keypair page = *noise::Keypair::generate();
};

Authorize allow_all() {
  return [](const noise::Key&, std::span<const std::uint8_t>) { return true; };
}

Message hello_for(const Keys& k, std::span<const std::uint8_t> prologue,
                  std::span<const std::uint8_t> payload = {}) {
  auto s = noise::Initiator::start_with(k.page.private_key, k.host.public_key, prologue, payload);
  return s->hello;
}

// What the page writes before it stops (and whether it then closes its end),
// and what accept_direct answers.
struct HelloCase {
  const char* name;
  int what;  // 0 nothing, 1 length + half a hello, 2 close at once, 3 oversized length,
             // 4 other prologue, 5 other responder key
  bool close_after;
  const char* want;
};

Awaitable<void> hello_case(HelloCase c) {
  auto ex = co_await asio::this_coro::executor;
  Keys k;
  rt::ManualClock clock;
  auto [page, desk] = rt::duplex(ex, 1 << 16);
  DirectOptions opts;
  opts.session.clock = &clock;
  auto authorize = allow_all();
  auto acc = rt::spawn(ex, accept_direct(std::move(desk), k.host.private_key, authorize, opts));
  Message raw;
  switch (c.what) {
    case 1: {
      Message h = hello_for(k, noise::direct_prologue());
      raw = Message{0, 0, 0, static_cast<std::uint8_t>(h.size())};
      raw.insert(raw.end(), h.begin(), h.begin() + h.size() / 2);
      break;
    }
    case 3: raw = Message{0, 1, 0x18, 0x01}; break;  // 71681
    case 4: {
      auto other = noise::prologue("direct", "elsewhere");
      raw = Message(4, 0);
      Message h = hello_for(k, *other);
      detail::put_be32(raw.data(), static_cast<std::uint32_t>(h.size()));
      raw.insert(raw.end(), h.begin(), h.end());
      break;
    }
    case 5: {
      Keys wrong;
      wrong.page = k.page;
      raw = Message(4, 0);
      Message h = hello_for(wrong, noise::direct_prologue());
      detail::put_be32(raw.data(), static_cast<std::uint32_t>(h.size()));
      raw.insert(raw.end(), h.begin(), h.end());
      break;
    }
    default: break;
  }
  if (!raw.empty()) co_await asio::async_write(page, asio::buffer(raw), asio::use_awaitable);
  if (c.close_after) page.close();
  co_await rt::steady_clock().sleep(20ms);
  clock.advance(std::chrono::milliseconds(15'000));
  auto r = co_await acc.join();
  EXPECT_TRUE(r) << c.name;
  if (r) expect_error(*r, c.want, c.name);
}

TEST(AcceptDirect, HelloFailures) {
  const HelloCase cases[] = {
      {"silence until the deadline", 0, false, "timed out waiting for the client's hello"},
      {"half a hello, then silence", 1, false, "timed out waiting for the client's hello"},
      {"closed before anything", 2, true, "closed before the handshake"},
      {"half a hello, then closed", 1, true, "early eof"},
      {"oversized length", 3, false, "message of 71681 bytes is over the limit"},
      {"another prologue", 4, false, "noise: decrypt error"},
      {"another responder key", 5, false, "noise: decrypt error"},
  };
  for (const auto& c : cases) {
    rt::Runtime rt;
    run(rt, hello_case(c));
  }
}

Awaitable<void> refused() {
  auto ex = co_await asio::this_coro::executor;
  Keys k;
  auto [page, desk] = rt::duplex(ex, 1 << 16);
  int calls = 0;
  Authorize no = [&calls](const noise::Key&, std::span<const std::uint8_t>) {
    ++calls;
    return false;
  };
  auto acc = rt::spawn(ex, accept_direct(std::move(desk), k.host.private_key, no));
  EXPECT_TRUE(co_await write_frame(page, hello_for(k, noise::direct_prologue())));
  auto r = co_await acc.join();
  EXPECT_TRUE(r);
  if (r) expect_error(*r, "the computer did not accept this device (or the key is wrong)");
  EXPECT_EQ(calls, 1);
  // Nothing was written back: the page sees only the end.
  std::uint8_t b[1];
  auto [ec, n] = co_await page.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(n, 0u);
}

TEST(AcceptDirect, RefusedAuthorizationWritesNothing) {
  rt::Runtime rt;
  run(rt, refused());
}

Awaitable<void> answer_on_the_pipe() {
  auto ex = co_await asio::this_coro::executor;
  Keys k;
  auto [page, desk] = rt::duplex(ex, 1 << 16);
  noise::Key seen{};
  std::vector<std::uint8_t> seen_payload{1};
  Authorize record = [&](const noise::Key& key, std::span<const std::uint8_t> p) {
    seen = key;
    seen_payload.assign(p.begin(), p.end());
    return true;
  };
  auto acc = rt::spawn(ex, accept_direct(std::move(desk), k.host.private_key, record));
  auto started = noise::Initiator::start_with(k.page.private_key, k.host.public_key,
                                              noise::direct_prologue(), {});
  EXPECT_TRUE(co_await write_frame(page, started->hello));
  std::array<std::uint8_t, 52> raw{};
  co_await asio::async_read(page, asio::buffer(raw), asio::use_awaitable);
  EXPECT_EQ(detail::be32(raw.data()), 48u);
  auto channel = std::move(started->initiator).finish(std::span(raw).subspan(4));
  EXPECT_TRUE(channel);
  auto r = co_await acc.join();
  EXPECT_TRUE(r && *r);
  if (!r || !*r) co_return;
  EXPECT_EQ((*r)->initiator_key, k.page.public_key);
  EXPECT_EQ(seen, k.page.public_key);
  EXPECT_TRUE(seen_payload.empty());
  // The next framed message is already the session's: its first keepalive.
  EXPECT_EQ(co_await read_frame(page), SourceItem(Message{}));
}

TEST(AcceptDirect, AnswersWithFiftyTwoBytesAndStartsTheSession) {
  rt::Runtime rt;
  run(rt, answer_on_the_pipe());
}

Awaitable<void> stop_during_answer() {
  auto ex = co_await asio::this_coro::executor;
  Keys k;
  // A pipe too small for the answer, and a page that never reads it.
  auto [page, desk] = rt::duplex(ex, 8);
  auto authorize = allow_all();
  rt::Notify stop;
  auto acc = rt::spawn(ex, [](rt::DuplexStream d, noise::Key key, const Authorize& a,
                              rt::Notify s) -> Awaitable<bool> {
    auto r = co_await rt::race(accept_direct(std::move(d), key, a), s.wait());
    co_return r.index() == 1;
  }(std::move(desk), k.host.private_key, authorize, stop));
  auto writer = rt::spawn(ex, [](rt::DuplexStream& p, Message h) -> Awaitable<void> {
    (void)co_await write_frame(p, h);
  }(page, hello_for(k, noise::direct_prologue())));
  (void)co_await writer.join();
  co_await rt::steady_clock().sleep(20ms);
  EXPECT_FALSE(acc.is_finished());  // stuck writing the answer
  stop.notify_one();
  auto r = co_await rt::with_deadline(acc.join(), 5s);
  EXPECT_TRUE(r && *r && **r);
}

TEST(AcceptDirect, TheAnswersWriteYieldsToTheCallersStop) {
  rt::Runtime rt;
  run(rt, stop_during_answer());
}

Awaitable<void> dial_and_accept() {
  auto ex = co_await asio::this_coro::executor;
  Keys k;
  auto [page, desk] = rt::duplex(ex, 1 << 16);
  auto authorize = allow_all();
  auto acc = rt::spawn(ex, accept_direct(std::move(desk), k.host.private_key, authorize));
  auto payload = bytes("hello payload");
  auto dialed = co_await dial_direct(std::move(page), k.page.private_key, k.host.public_key, payload);
  auto accepted = co_await acc.join();
  EXPECT_TRUE(dialed);
  EXPECT_TRUE(accepted && *accepted);
  if (!dialed || !accepted || !*accepted) co_return;
  auto s = co_await dialed->open(bytes("greeting"));
  auto in = co_await (*accepted)->session.accept();
  EXPECT_TRUE(s && in);
  if (!s || !in) co_return;
  EXPECT_EQ(text(in->first), "greeting");
  EXPECT_TRUE(co_await in->stream.write(bytes("back")));
  auto ev = co_await s->recv();
  EXPECT_TRUE(ev && std::get_if<StreamData>(&*ev) && text(std::get<StreamData>(*ev).bytes) == "back");
}

TEST(DialDirect, ReachesAcceptDirectAndCarriesStreams) {
  rt::Runtime rt;
  run(rt, dial_and_accept());
}

Awaitable<void> dial_failures() {
  auto ex = co_await asio::this_coro::executor;
  Keys k;
  {
    // No answer in time.
    rt::ManualClock clock;
    auto [page, desk] = rt::duplex(ex, 1 << 16);
    DirectOptions opts;
    opts.session.clock = &clock;
    auto d = rt::spawn(ex, dial_direct(std::move(page), k.page.private_key, k.host.public_key,
                                       std::span<const std::uint8_t>{}, opts));
    co_await rt::steady_clock().sleep(20ms);
    clock.advance(15s);
    auto r = co_await d.join();
    EXPECT_TRUE(r);
    if (r) expect_error(*r, "timed out waiting for the computer's answer");
  }
  {
    // The responder closes instead of answering (it refused the key).
    auto [page, desk] = rt::duplex(ex, 1 << 16);
    auto d = rt::spawn(ex, dial_direct(std::move(page), k.page.private_key, k.host.public_key,
                                       std::span<const std::uint8_t>{}));
    (void)co_await read_frame(desk);
    desk.close();
    auto r = co_await d.join();
    EXPECT_TRUE(r);
    if (r) expect_error(*r, "the computer did not accept this device (or the key is wrong)");
  }
  {
    // A payload over 1024 bytes is the Noise layer's refusal.
    auto [page, desk] = rt::duplex(ex, 1 << 16);
    std::vector<std::uint8_t> big(1025);
    auto r = co_await dial_direct(std::move(page), k.page.private_key, k.host.public_key, big);
    expect_error(r, "plaintext larger than MAX_PLAINTEXT");
  }
}

TEST(DialDirect, Failures) {
  rt::Runtime rt;
  run(rt, dial_failures());
}

}  // namespace
}  // namespace velbrook::net
