// The session's promise under a changing set of carriers: every byte
// arrives once and in order on every stream, while a direct carrier is
// added, dropped and killed underneath at random times, and no session ends.
//
// VELBROOK_INTEGRITY_MB sets the volume each way (default 50).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <random>

#include "net_support.h"
#include "velbrook/crypto.h"
#include "velbrook/hex.h"
#include "velbrook/net/session.h"

namespace velbrook::net {
namespace {

using namespace testing;
namespace asio = rt::asio;

// SHA-256 chained over fixed blocks, so that how the bytes were cut into
// messages does not matter.
class StreamHash {
 public:
  // Cuts the input at block boundaries, so block_ is never left full. After 60000 bytes, another
  // 10000 first adds 5536 to reach 65536, folds, and leaves 4464 pending.
  void add(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      std::size_t take = std::min(n, kBlock - block_.size());
      block_.insert(block_.end(), p, p + take);
      p += take;
      n -= take;
      if (block_.size() == kBlock) fold();
    }
  }
  // Folds whatever is pending, even nothing. This changes h_, so call it once, after the last add.
  std::string done() {
    fold();
    return hex::encode(std::span<const std::uint8_t>(h_.data(), h_.size()));
  }

 private:
  static constexpr std::size_t kBlock = 1 << 16;
  // Hashes the previous digest together with the pending block and writes the result over h_, so a
  // lost, repeated or swapped byte alters every digest after it.
  void fold() {
    crypto::sha256(h_.data(), h_.size(), block_.data(), block_.size(), h_.data());
    block_.clear();
  }
  std::array<std::uint8_t, 32> h_{};
  std::vector<std::uint8_t> block_;
};

// Unset or empty gives 50; text that does not parse, like 0, gives 1. A megabyte here is 1,000,000
// bytes.
std::size_t volume_each_way() {
  const char* v = std::getenv("VELBROOK_INTEGRITY_MB");
  std::size_t mb = v && *v ? std::strtoul(v, nullptr, 10) : 50;
  return (mb == 0 ? 1 : mb) * 1000 * 1000;
}

// Writes total pseudo-random bytes in messages of 1 to 60000 and answers their hash. A failure
// answers its error text instead, which then shows up as a mismatch in the final comparison.
Awaitable<std::string> send_all(StreamWriter w, std::uint32_t seed, std::size_t total) {
  std::mt19937 rng(seed);
  StreamHash h;
  std::size_t sent = 0;
  while (sent < total) {
    std::size_t n = std::min<std::size_t>(total - sent, 1 + rng() % 60000);
    std::vector<std::uint8_t> chunk(n);
    for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
    // Must come before the write, which moves the chunk away.
    h.add(chunk.data(), n);
    auto r = co_await w.write(std::move(chunk));
    if (!r) co_return "write failed: " + r.error().text();
    sent += n;
  }
  co_return h.done();
}

// Counts bytes, not messages, and returns once total have arrived, without waiting for a close.
// Early ends answer a text in place of the hash.
Awaitable<std::string> recv_all(SessionStream& s, std::size_t total) {
  StreamHash h;
  std::size_t got = 0;
  while (got < total) {
    auto ev = co_await s.recv();
    if (!ev) co_return "stream gone";
    if (auto* r = std::get_if<StreamReset>(&*ev)) co_return "reset: " + r->reason;
    if (std::holds_alternative<StreamClosed>(*ev)) co_return "closed early";
    auto& d = std::get<StreamData>(*ev).bytes;
    h.add(d.data(), d.size());
    got += d.size();
    // Returns the credit for these bytes; without it the sender would stall once the stream's
    // window is used up.
    s.consumed(d.size());
  }
  co_return h.done();
}

// Both directions of one stream: the hash of what went out and of what came in.
Awaitable<void> exchange(SessionStream& mine, std::uint32_t seed_out, std::size_t out,
                         std::size_t in, std::string* sent_hash, std::string* got_hash) {
  auto ex = co_await asio::this_coro::executor;
  // Sending runs as its own task so that this side reads meanwhile. If both ends wrote everything
  // first, each would wait for credit that nobody returns.
  auto sender = rt::spawn(ex, send_all(mine.writer(), seed_out, out));
  *got_hash = co_await recv_all(mine, in);
  auto s = co_await sender.join();
  *sent_hash = s ? *s : "sender aborted";
}

struct DirectKit {
  int dup_a = -1, dup_b = -1;  // duplicates, to kill the pair underneath
};

TEST(Integrity, EveryByteOnceAndInOrderWhileDirectCarriersComeAndGo) {
  rt::Runtime rt({.worker_threads = 4});
  const std::size_t total = volume_each_way();
  constexpr int kStreams = 8;  // four opened by each side
  // With the default volume, 50,000,000 / 8 = 6,250,000 bytes per stream in each direction.
  const std::size_t per_stream = total / kStreams;

  auto result = rt.block_on_for(
      [](std::size_t each) -> Awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto [x, y] = socket_pair(ex);
        auto ch = handshake();
        Session a = Session::start(ex, framed_carrier(std::move(x)), std::move(ch.initiator), 0);
        Session b = Session::start(ex, framed_carrier(std::move(y)), std::move(ch.responder), 1);
        auto route_a = a.route();

        // Streams: a opens four, b opens four.
        std::vector<SessionStream> at_a, at_b;
        // Each open is accepted before the next one, so at_a[i] and at_b[i] are the two ends of
        // the same stream.
        for (int i = 0; i < kStreams; ++i) {
          Session& op = i % 2 == 0 ? a : b;
          Session& acc = i % 2 == 0 ? b : a;
          auto s = co_await op.open(bytes("{\"kind\":\"term\"}"));
          auto in = co_await acc.accept();
          if (!s || !in) co_return "open failed";
          (i % 2 == 0 ? at_a : at_b).push_back(std::move(*s));
          (i % 2 == 0 ? at_b : at_a).push_back(std::move(in->stream));
        }

        // The carriers underneath change at random while data flows.
        std::atomic<bool> stop{false};
        std::atomic<int> adds{0}, drops{0}, kills{0}, seen_direct{0};
        // Shared ownership, because the liveness callbacks handed to the sessions hold it too and
        // may outlive the task that advances it.
        auto live = std::make_shared<std::atomic<std::uint64_t>>(0);
        // Each tick either adds a direct carrier or takes the current one away. What the task
        // needs is passed as parameters, which live in the coroutine frame, whereas captures would
        // die with the temporary lambda. The references point at locals of the outer coroutine, so
        // it has to be joined before they go.
        auto chaos = rt::spawn(ex, [](Session& sa, Session& sb, std::atomic<bool>& halt,
                                      std::atomic<int>& n_add, std::atomic<int>& n_drop,
                                      std::atomic<int>& n_kill, std::atomic<int>& n_seen,
                                      std::shared_ptr<std::atomic<std::uint64_t>> alive)
                                       -> Awaitable<void> {
          auto cex = co_await asio::this_coro::executor;
          std::mt19937 rng(12345);
          DirectKit kit;
          bool up = false;
          while (!halt.load()) {
            // Waits 5 to 64 ms.
            co_await rt::steady_clock().sleep(std::chrono::milliseconds(5 + rng() % 60));
            alive->fetch_add(1);
            if (!up) {
              auto [p, q] = socket_pair(cex);
              // Taken before the sockets move into their carriers. A shutdown through a duplicate
              // cuts the connection itself, while closing one leaves the carrier's own descriptor
              // open.
              kit.dup_a = ::dup(p.native_handle());
              kit.dup_b = ::dup(q.native_handle());
              auto liveness = [alive] { return alive->load(); };
              Session::command(sa.weak(), SessionCommand{cmd::AddDirect{DirectParts{
                                              framed_carrier(std::move(p)), liveness, nullptr, 1000ms}}});
              Session::command(sb.weak(), SessionCommand{cmd::AddDirect{DirectParts{
                                              framed_carrier(std::move(q)), liveness, nullptr, 1000ms}}});
              up = true;
              n_add.fetch_add(1);
            } else {
              // Looked at just before removal, and counted only if both sides had the direct route
              // at that moment.
              if (sa.route().borrow()->direct && sb.route().borrow()->direct) n_seen.fetch_add(1);
              // One side or the other is told to drop the carrier, or the socket is cut with no
              // word to either session.
              switch (rng() % 3) {
                case 0: Session::command(sa.weak(), SessionCommand{cmd::DropDirect{}}); break;
                case 1: Session::command(sb.weak(), SessionCommand{cmd::DropDirect{}}); break;
                default:
                  ::shutdown(kit.dup_a, SHUT_RDWR);
                  n_kill.fetch_add(1);
                  break;
              }
              n_drop.fetch_add(1);
              ::close(kit.dup_a);
              ::close(kit.dup_b);
              up = false;
            }
          }
          if (up) {
            ::close(kit.dup_a);
            ::close(kit.dup_b);
          }
        }(a, b, stop, adds, drops, kills, seen_direct, live));

        // Every stream exchanges `each` bytes both ways.
        std::vector<std::string> sent(2 * kStreams), got(2 * kStreams);
        std::vector<rt::Task<void>> flows;
        // Even slots hold a to b, odd ones b to a: for stream 3, sent[6] is a's hash and got[6]
        // what b received. Every sender has its own seed, so data landing on the wrong stream
        // shows as a mismatch.
        for (int i = 0; i < kStreams; ++i) {
          flows.push_back(rt::spawn(ex, exchange(at_a[i], 100 + i, each, each,
                                                 &sent[2 * i], &got[2 * i + 1])));
          flows.push_back(rt::spawn(ex, exchange(at_b[i], 200 + i, each, each,
                                                 &sent[2 * i + 1], &got[2 * i])));
        }
        // All flows finish before the stop, so carriers keep changing for the whole transfer.
        for (auto& f : flows) (void)co_await f.join();
        stop.store(true);
        (void)co_await chaos.join();

        std::string report;
        for (int i = 0; i < 2 * kStreams; ++i)
          if (sent[i] != got[i])
            report += "stream " + std::to_string(i) + ": sent " + sent[i] + " got " + got[i] + "\n";
        // Matching hashes prove little if the carriers hardly changed. A third add needs at least
        // five ticks, so a transfer that ends too soon is reported as well.
        if (adds.load() < 3 || kills.load() < 1 || seen_direct.load() < 1)
          report += "too few carrier changes: " + std::to_string(adds.load()) + " added, " +
                    std::to_string(kills.load()) + " killed, " +
                    std::to_string(seen_direct.load()) + " seen up\n";
        // Both sessions are still up: the route watch is open, opens work.
        if (!route_a.sender_alive()) report += "session a ended\n";
        if (!co_await a.open(bytes("still-here"))) report += "session a cannot open\n";
        if (!co_await b.accept()) report += "session b ended\n";
        co_return report;
      }(per_stream),
      std::chrono::milliseconds(170000));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, "");
}

}  // namespace
}  // namespace velbrook::net
