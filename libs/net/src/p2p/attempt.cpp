#include "velbrook/p2p/attempt.h"

#include "velbrook/crypto.h"
#include "velbrook/net/carrier.h"
#include "velbrook/rt/time.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

namespace velbrook::p2p {

using asio::ip::udp;
using Duration = rt::Clock::duration;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Lets the last reference to an object go on the executor the object lives
// on, wherever the reference itself is dropped.
template <class T>
struct ReleaseOn {
  explicit ReleaseOn(std::shared_ptr<T> p) : ptr(std::move(p)), ex(ptr->get_executor()) {}
  ReleaseOn(const ReleaseOn&) = delete;
  ReleaseOn& operator=(const ReleaseOn&) = delete;
  ~ReleaseOn() {
    if (ptr) asio::post(ex, [p = std::move(ptr)]() mutable { p.reset(); });
  }
  std::shared_ptr<T> ptr;
  asio::any_io_executor ex;
};

// One half of a QUIC stream as a byte pipe for the framed carrier. Each
// operation is started on the stream's executor, and its completion comes
// back on the caller's. The stream's own cancellation is not wired to the
// caller's (a cancel would arrive from another thread); a pending operation
// ends when the stream or its connection goes.
class QuicHalf {
 public:
  using executor_type = asio::any_io_executor;
  explicit QuicHalf(std::shared_ptr<ReleaseOn<QuicStream>> s) : s_(std::move(s)) {}
  executor_type get_executor() const { return s_->ex; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        Start<Read, Buffers>{s_}, token, b);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        Start<Write, Buffers>{s_}, token, b);
  }

 private:
  struct Read {
    template <class B, class H>
    static void go(QuicStream& s, const B& b, H h) {
      s.async_read_some(b, std::move(h));
    }
  };
  struct Write {
    template <class B, class H>
    static void go(QuicStream& s, const B& b, H h) {
      s.async_write_some(b, std::move(h));
    }
  };
  template <class Op, class Buffers>
  struct Start {
    std::shared_ptr<ReleaseOn<QuicStream>> s;
    template <class Handler>
    void operator()(Handler handler, const Buffers& b) const {
      auto unbound = asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler));
      asio::dispatch(s->ex, [keep = s, b, h = std::move(unbound)]() mutable {
        Op::go(*keep->ptr, b, std::move(h));
      });
    }
  };
  std::shared_ptr<ReleaseOn<QuicStream>> s_;
};

// The relayed round trips: five echoes on the signalling stream.
rt::Awaitable<Result<Duration, std::string>> relayed_samples(net::SessionStream& stream,
                                                             Duration limit, rt::Clock& clock) {
  std::vector<Duration> samples;
  for (int i = 0; i < 5; ++i) {
    const auto t = clock.now();
    auto w = co_await stream.write(bytes_of(kEcho));
    if (!w) co_return fail(w.error().text());
    auto a = co_await wait_answer(stream, limit, clock);
    if (!a) co_return fail(std::move(a.error()));
    samples.push_back(std::max(clock.now() - t, Duration::zero()));
  }
  co_return median(std::move(samples));
}

// Waits for the route to say direct: false when the session ended first.
rt::Awaitable<bool> route_turns_direct(rt::WatchReceiver<net::Route>& route) {
  for (;;) {
    if (route.get().direct) co_return true;
    auto c = co_await route.changed();
    if (!c) co_return false;
  }
}

// The QUIC round trips on the sample stream. An end of the stream before
// the fifth answer is the other side leaving: it would read as an instant
// answer and make any path look quicker.
rt::Awaitable<Result<Duration, std::string>> quic_samples(QuicStream& sample, Duration limit,
                                                          rt::Clock& clock) {
  std::vector<Duration> samples;
  const auto echo = bytes_of(kEcho);
  for (int i = 0; i < 5; ++i) {
    const auto t = clock.now();
    auto w = co_await net::write_frame(sample, echo);
    if (!w) co_return fail(std::move(w.error()));
    auto got = co_await rt::with_deadline(clock, net::read_frame(sample), limit);
    if (!got) co_return fail(std::string(got.error().text()));
    if (std::holds_alternative<net::SourceEnd>(*got)) co_return fail(p2p_error(kOtherSideLeft));
    if (auto* f = std::get_if<net::SourceFailure>(&*got)) co_return fail(std::move(f->text));
    samples.push_back(std::max(clock.now() - t, Duration::zero()));
  }
  co_return median(std::move(samples));
}

// Runs `work` and notes the instant it ended, when there is a trace.
template <class T>
rt::Awaitable<T> stamped(rt::Awaitable<T> work, rt::Clock::time_point* at, rt::Clock& clock) {
  T out = co_await std::move(work);
  if (at) *at = clock.now();
  co_return out;
}

}  // namespace

udp::endpoint to_endpoint(const SocketAddr& a) {
  if (!a.v6) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(a.ip.begin(), 4, b.begin());
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy_n(a.ip.begin(), 16, b.begin());
  return {asio::ip::address_v6(b, a.scope), a.port};
}

SocketAddr to_socket_addr(const udp::endpoint& e) {
  if (e.address().is_v4()) return SocketAddr::ipv4(e.address().to_v4().to_bytes(), e.port());
  const auto v6 = e.address().to_v6();
  return SocketAddr::ipv6(v6.to_bytes(), e.port(), static_cast<std::uint32_t>(v6.scope_id()));
}

Duration median(std::vector<Duration> samples) {
  if (samples.empty()) return Duration::max();
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

bool quicker(Duration direct, Duration relayed) {
  if (direct + std::chrono::milliseconds(15) > relayed) return false;
  const double limit = 0.8 * std::chrono::duration<double>(relayed).count();
  const auto product = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(limit));
  return direct <= product;
}

std::chrono::milliseconds carrier_timeout(Duration quic_median, std::chrono::milliseconds floor) {
  const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(3 * quic_median);
  return t < floor ? floor : t;
}

rt::Awaitable<Result<std::vector<std::uint8_t>, std::string>> wait_answer(
    net::SessionStream& stream, Duration timeout, rt::Clock& clock) {
  auto ev = co_await rt::with_deadline(clock, stream.recv(), timeout);
  if (!ev) co_return fail(p2p_error(kNoAnswer));
  if (!*ev) co_return fail(p2p_error(kOtherSideLeft));
  auto* data = std::get_if<net::StreamData>(&**ev);
  if (data == nullptr) co_return fail(p2p_error(kOtherSideLeft));
  stream.consumed(data->bytes.size());
  co_return std::move(data->bytes);
}

net::DirectParts direct_add_command(std::shared_ptr<QuicConnection> connection,
                                    std::shared_ptr<QuicStream> stream,
                                    std::chrono::milliseconds timeout) {
  auto conn = std::make_shared<ReleaseOn<QuicConnection>>(std::move(connection));
  auto half = std::make_shared<ReleaseOn<QuicStream>>(std::move(stream));
  net::DirectParts parts;
  parts.carrier = net::framed_carrier(QuicHalf(half), QuicHalf(half));
  parts.liveness = [conn] { return conn->ptr->datagrams_received(); };
  parts.holder = conn;
  parts.timeout = timeout;
  return parts;
}

std::vector<asio::ip::address> local_candidates(const DirectSettings& settings,
                                                const InterfaceSource& source) {
  return interface_addresses(settings.probe.loopback, source);
}

rt::Awaitable<Result<DirectPath, std::string>> try_direct_path(
    net::WeakCommandSender session, rt::WatchReceiver<net::Route> route, DirectSettings settings,
    AttemptOptions options) {
  using namespace asio::experimental::awaitable_operators;
  const AttemptTimings& t = options.timings;
  rt::Clock& clock = options.clock ? *options.clock : rt::steady_clock();
  auto ex = co_await asio::this_coro::executor;
  AttemptTrace* trace = options.trace;
  const auto mark = [&](rt::Clock::time_point AttemptTrace::*at) {
    if (trace) trace->*at = clock.now();
  };
  mark(&AttemptTrace::start);

  // 1. Sockets and candidates.
  auto gathered = co_await gather_candidates(ex, settings.probe, t.probe, options.interfaces);
  if (!gathered) co_return fail(std::move(gathered.error()));
  mark(&AttemptTrace::gathered);

  // 2. The signalling stream.
  auto opened = co_await net::Opener(session).open(bytes_of(kDirectGreeting));
  if (!opened) co_return fail(opened.error().text());
  net::SessionStream signal = std::move(*opened);

  // 3. The secret.
  P2pOffer offer;
  if (!crypto::random_bytes(offer.secret.data(), offer.secret.size()))
    co_return fail(std::string("the random source failed"));
  for (const auto& c : gathered->candidates) offer.at.push_back(to_socket_addr(c));

  // 4, 5. Offer and answer.
  const std::string offer_text = offer.serialize();
  if (auto w = co_await signal.write(bytes_of(offer_text)); !w) co_return fail(w.error().text());
  auto answered = co_await wait_answer(signal, t.answer, clock);
  if (!answered) co_return fail(std::move(answered.error()));
  auto answer = Answer::deserialize(
      std::string_view(reinterpret_cast<const char*>(answered->data()), answered->size()));
  if (!answer) co_return fail(answer.error().text());
  mark(&AttemptTrace::answered);
  // The peers are chosen by the punch's own rule; none that fail it end the
  // attempt here.
  std::vector<udp::endpoint> peers;
  for (const auto& a : answer->at) peers.push_back(to_endpoint(a));

  // 6. Relayed samples and punching, side by side.
  PunchToken token{};
  std::copy(offer.secret.begin(), offer.secret.end(), token.begin());
  auto [relayed, best] =
      co_await (stamped(relayed_samples(signal, t.echo, clock),
                        trace ? &trace->relayed : nullptr, clock) &&
                stamped(punch_holes(gathered->sockets, std::move(peers), token,
                                    settings.probe.loopback, t.punch),
                        trace ? &trace->punched : nullptr, clock));
  if (trace && relayed) trace->relayed_median = *relayed;
  if (trace && best) trace->punch_rtt = best->rtt;

  // 7.
  if (!relayed) co_return fail(std::move(relayed.error()));
  if (!best) co_return fail(p2p_error(kNoPath));
  if (!quicker(best->rtt, *relayed)) co_return fail(p2p_error(kNotQuicker));

  // 8. Confirm.
  if (auto w = co_await signal.write(bytes_of(kGo)); !w) co_return fail(w.error().text());
  auto ready = co_await wait_answer(signal, t.ready, clock);
  if (!ready) co_return fail(std::move(ready.error()));
  if (*ready != bytes_of(kReady)) co_return fail(p2p_error(kUnexpectedAnswer));
  mark(&AttemptTrace::ready);

  // 9. QUIC to the best path.
  auto socket = std::move(gathered->sockets).take_for(best->remote);
  if (!socket) co_return fail(std::move(socket.error()));
  auto conn = co_await quic_connect(std::move(*socket), best->remote, answer->pin, t.quic);
  if (!conn) co_return fail(std::move(conn.error()));
  mark(&AttemptTrace::connected);

  // 10, 11. The sample stream: the secret first, then five echoes.
  auto sample = co_await (*conn)->open_stream();
  if (!sample) co_return fail(std::move(sample.error()));
  if (auto w = co_await net::write_frame(**sample, offer.secret); !w)
    co_return fail(std::move(w.error()));
  auto quic_median = co_await quic_samples(**sample, t.quic_echo, clock);
  if (!quic_median) co_return fail(std::move(quic_median.error()));
  mark(&AttemptTrace::sampled);
  if (trace) trace->quic_median = *quic_median;

  // 12. The relayed median is the measure, not the punch's round trip.
  if (!quicker(*quic_median, *relayed)) co_return fail(p2p_error(kNotQuicker));

  // 13, 14. Switch: the computer opens the carrier stream.
  if (auto w = co_await signal.write(bytes_of(kUse)); !w) co_return fail(w.error().text());
  auto carrier = co_await rt::with_deadline(clock, (*conn)->accept_stream(),
                                            Duration(t.carrier));
  if (!carrier) co_return fail(std::string(carrier.error().text()));
  if (!*carrier) co_return fail(std::move(carrier->error()));
  mark(&AttemptTrace::carrier);

  // 15. Hand the carrier over.
  const auto timeout = carrier_timeout(*quic_median, t.min_carrier_timeout);
  net::Session::command(session, net::SessionCommand{net::cmd::AddDirect{
                                     direct_add_command(*conn, std::move(**carrier), timeout)}});

  // 16. The route turns direct, or the session ends (which is no success).
  auto direct = co_await rt::with_deadline(clock, route_turns_direct(route), Duration(t.route));
  if (!direct) co_return fail(std::string(direct.error().text()));
  if (!*direct) co_return fail(net::SessionError::connection_lost().text());
  mark(&AttemptTrace::direct);

  // 17.
  co_return DirectPath{std::move(*conn), *relayed};
}

}  // namespace velbrook::p2p
