// g++ 12 pairs Asio's coroutine frame allocation with the wrong
// deallocation when it inlines a coroutine's ramp into another coroutine,
// and warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velbrook/relay/dial.h"

#include "relay/wait.h"

#include <velbrook/rt/channel.h>
#include <velbrook/rt/task.h>
#include <velbrook/rt/time.h>


#include <algorithm>

namespace velbrook::relay {

namespace {

// Relays are compared as plain strings, so "r//" and "r" have to come out equal or one relay would
// be dialled twice. A string made of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Whether a relay may be tried while the dial's primary relay is `first`.
bool acceptable(std::string_view first, std::string_view candidate) {
  if (candidate.starts_with("wss://")) return true;
  // A plain ws relay passes only while the primary is plain ws too, so neither a relay list nor a
  // redirect can move a TLS dial to cleartext: with a wss primary, a ws candidate fails the second
  // test.
  return candidate.starts_with("ws://") && first.starts_with("ws://") &&
         is_usable_relay(candidate);
}

// Default-constructible, as channel payloads must be in every build.
struct Finished {
  std::string relay;
  // Empty only in a default-constructed value; run_attempt fills it with an Attempt or an error.
  std::optional<Result<Attempt, RelayError>> result;
};

// Owns copies of everything it uses: an aborted attempt may unwind after
// the dial has gone.
Awaitable<void> run_attempt(std::string relay, rt::Clock::duration delay, std::string host_id,
                            std::optional<std::string> token, ConnectOptions options,
                            rt::UnboundedSender<Finished> done) {
  if (delay.count() > 0) co_await options.the_clock().sleep(delay);
  // Unlike its neighbours, relay is not moved here: the report below still has to name it, so that
  // dial_handshake can strike it from in_flight.
  auto r = co_await relay_attempt(relay, std::move(host_id), std::move(token), options);
  (void)done.send(Finished{std::move(relay), std::move(r)});
}

// The initiator's side of the handshake, on the socket's strand.
Awaitable<Result<noise::Channel, RelayError>> handshake_here(RelaySocket& sock,
                                                            const RelayDial& dial,
                                                            const std::string& conn,
                                                            ConnectOptions options) {
  // Noise mixes the prologue into the handshake on both sides, so an answer made for another host
  // id or connection does not verify.
  auto prologue = noise::prologue(dial.host_id, conn);
  if (!prologue) co_return fail(RelayError::other(std::string(noise::message(prologue.error()))));
  auto started = noise::Initiator::start_with(dial.device_key, dial.host_key, *prologue,
                                              dial.payload);
  if (!started) co_return fail(RelayError::from_noise(started.error()));
  auto sent = co_await sock.write_binary(started->hello);
  if (!sent)
    co_return fail(RelayError::context("sending the handshake", RelayError::other(sent.error())));
  // Each pass hands read_within a fresh limit, so a skipped text frame also restarts the wait. A
  // close, an end or a failed read reaches the default branch and is reported like an answer that
  // does not verify.
  for (;;) {
    auto ev = co_await read_within(sock, options.the_clock(), options.timings.answer);
    if (!ev) co_return fail(RelayError::timed_out(kWaitAnswer));
    switch (ev->kind) {
      case WsEvent::Kind::Text: continue;
      case WsEvent::Kind::Binary: {
        auto channel = std::move(started->initiator).finish(ev->bytes);
        if (!channel) co_return fail(RelayError::not_accepted());
        co_return std::move(*channel);
      }
      default: co_return fail(RelayError::not_accepted());
    }
  }
}

Awaitable<Result<noise::Channel, RelayError>> handshake(RelaySocket& sock, const RelayDial& dial,
                                                       const std::string& conn,
                                                       const ConnectOptions& options) {
  // The three references hold because this coroutine stays suspended until the one on the strand
  // has finished.
  co_return co_await run_on(sock.executor(), handshake_here(sock, dial, conn, options));
}

}  // namespace

void queue_relays(std::string_view first, const std::vector<std::string>& candidates,
                  const std::vector<std::string>& tried, std::vector<std::string>& queue) {
  for (const auto& c : candidates) {
    std::string r = without_trailing_slashes(c);
    if (!acceptable(first, r)) continue;
    // Checking the queue as well drops repeats inside one list: with a already tried, the
    // candidates a, b and b/ add just b.
    if (contains(tried, r) || contains(queue, r)) continue;
    queue.push_back(std::move(r));
  }
}

// Tries relays side by side until one attempt succeeds, then runs the handshake on that socket
// alone. The reference to dial must stay valid until the whole coroutine completes, since attempts
// started late still copy from it.
Awaitable<Result<Handshaken, RelayError>> dial_handshake(const RelayDial& dial,
                                                         std::vector<std::string> relays,
                                                         DialOptions options) {
  auto ex = co_await asio::this_coro::executor;
  rt::Clock& clock = options.connect.the_clock();
  const auto stagger = options.connect.timings.stagger;

  const std::string first = without_trailing_slashes(dial.relay);
  // The primary counts as tried from the start, so a list that names it again cannot queue it.
  std::vector<std::string> tried{first};
  std::vector<std::string> queue;
  std::vector<std::string> in_flight;
  std::optional<RelayError> kept;
  int hops = 0;

  auto finished = rt::unbounded_channel<Finished>();
  rt::UnboundedSender<Finished>& done_tx = finished.first;
  rt::Receiver<Finished>& done_rx = finished.second;
  std::vector<rt::Task<void>> attempts;  // aborted when the dial ends
  auto start = [&](const std::string& relay, rt::Clock::duration delay) {
    in_flight.push_back(relay);
    attempts.push_back(
        rt::spawn(ex, run_attempt(relay, delay, dial.host_id, dial.dial_token, options.connect,
                                  done_tx)));
  };
  auto start_next = [&] {
    std::string next = std::move(queue.front());
    queue.erase(queue.begin());
    tried.push_back(next);
    start(next, rt::Clock::duration::zero());
  };
  auto keep = [&](RelayError e, bool from_first) {
    // An error from the primary relay replaces whatever was kept; one from another relay counts
    // only while nothing is kept.
    if (from_first || !kept) kept = std::move(e);
  };

  queue_relays(first, relays, tried, queue);
  start(first, rt::Clock::duration::zero());

  std::optional<Finished> winner;
  while (!in_flight.empty()) {
    std::optional<Finished> got;
    if (queue.empty()) {
      got = co_await done_rx.recv();
    } else {
      // With b and c queued and no attempt reporting, b starts after one stagger and c after two.
      // Once the queue is empty there is nothing left to start, so the branch above waits without
      // a timer.
      auto r = co_await rt::race(done_rx.recv(), clock.sleep(stagger));
      if (r.index() == 1) {
        start_next();
        continue;
      }
      got = std::move(std::get<0>(r));
    }
    if (!got) break;  // cannot happen: this task holds a sender
    Finished f = std::move(*got);
    auto at = std::find(in_flight.begin(), in_flight.end(), f.relay);
    if (at != in_flight.end()) in_flight.erase(at);
    if (!f.result) continue;
    if (*f.result) {
      winner = std::move(f);
      break;
    }
    RelayError e = std::move(f.result->error());
    const bool from_first = f.relay == first;
    bool followed = false;
    using K = RelayError::Kind;
    // At most three redirects are followed in one dial, so relays that point at each other cannot
    // keep it going forever.
    if (e.kind == K::Moved && hops < 3) {
      const std::string& m = e.text;
      if (contains(in_flight, m)) {
        ++hops;
        // The target is already being tried, so the relay that named it is asked again after a
        // stagger instead of a second attempt being opened to the target.
        start(f.relay, stagger);
        followed = true;
      } else if (acceptable(first, m) && m != f.relay) {
        ++hops;
        // Left in the queue, the target would be started a second time by start_next.
        if (auto q = std::find(queue.begin(), queue.end(), m); q != queue.end()) queue.erase(q);
        tried.push_back(m);
        start(m, rt::Clock::duration::zero());
        followed = true;
      }
    }
    if (!followed) {
      switch (e.kind) {
        case K::Refused:
        case K::NotAccepted:
        // These kinds end the dial at once, even with other attempts in flight or relays still
        // queued.
        case K::Unexpected: co_return fail(std::move(e));
        case K::Moved:
        case K::Offline:
          // A redirect that was not followed counts as offline. An error kept earlier stays, so a
          // connect failure of the primary is not hidden by a later offline.
          if (!kept) kept = RelayError::offline();
          break;
        case K::Unlocated:
          queue_relays(first, e.relays, tried, queue);
          if (!kept) kept = RelayError::unavailable();
          break;
        default: keep(e, from_first); break;
      }
      // Other failures bring the next relay forward at once. A Network failure does not: the queue
      // then moves on by the stagger alone, and the loop ends if nothing else is in flight.
      const bool network = e.kind == K::Connect && e.stage == ConnectStage::Network;
      if (!network && !queue.empty()) start_next();
    }
  }
  if (!winner) co_return fail(kept ? std::move(*kept) : RelayError::offline());

  // The other attempts are no longer driven.
  attempts.clear();
  // Both layers, the optional and the Result in it, were checked before winner was set.
  Attempt& a = **winner->result;
  auto channel = co_await handshake(a.socket, dial, a.conn, options.connect);
  if (!channel) co_return fail(std::move(channel.error()));
  co_return Handshaken{std::move(a.socket), std::move(*channel), std::move(winner->relay),
                       std::move(a.conn)};
}

Awaitable<Result<Dialed, RelayError>> dial_relays(const RelayDial& dial,
                                                  std::vector<std::string> relays,
                                                  DialOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // Copied out first, because options is moved whole into dial_handshake below.
  auto session_options = options.session;
  auto h = co_await dial_handshake(dial, std::move(relays), std::move(options));
  if (!h) co_return fail(std::move(h.error()));
  auto session = relay_session(ex, std::move(h->socket), std::move(h->channel),
                               std::move(session_options));
  co_return Dialed{std::move(session), std::move(h->relay)};
}

}  // namespace velbrook::relay
