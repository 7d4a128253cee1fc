#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "velbrook/peers/direct_host.h"

#include "velbrook/net/carrier.h"
#include "velbrook/p2p/attempt.h"
#include "velbrook/p2p/interfaces.h"
#include "velbrook/p2p/nat.h"
#include "velbrook/p2p/punch.h"
#include "velbrook/p2p/records.h"
#include "velbrook/peers/quic_server.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <memory>
#include <optional>

namespace velbrook::peers {

namespace asio = boost::asio;
using asio::ip::udp;
using Behaviour = DirectHostBehaviour;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// One answered offer: the socket with its QUIC server, the punch, and the
// connection whose sample stream showed the secret.
struct Host {
  Host(asio::any_io_executor e, udp::endpoint bind, p2p::QuicServerConfig cfg)
      : ex(e), server(e, bind, std::move(cfg), [this](auto c) { return serve(c); }) {}

  ~Host() { *alive = false; }
  asio::awaitable<void> serve(std::shared_ptr<p2p::QuicConnection> conn);

  asio::any_io_executor ex;
  p2p::PunchToken token{};
  Behaviour behave;
  std::optional<p2p::Puncher> puncher;
  std::weak_ptr<p2p::QuicConnection> verified;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  QuicServer server;  // last: it goes first, before what its handlers use
};

asio::awaitable<void> Host::serve(std::shared_ptr<p2p::QuicConnection> conn) {
  // `this` may go while this runs: copy what is needed, check the flag.
  auto flag = alive;
  const auto want = token;
  const auto mode = behave.sample;
  auto sample = co_await conn->accept_stream();
  if (!sample || !*flag) co_return;
  auto first = co_await net::read_frame(**sample);
  auto* secret = std::get_if<net::Message>(&first);
  if (!*flag) co_return;
  if (secret == nullptr || !std::equal(secret->begin(), secret->end(), want.begin(), want.end())) {
    conn->close();
    co_return;
  }
  verified = conn;
  if (mode == Behaviour::Sample::finish) {
    (*sample)->shutdown_send();
    co_return;
  }
  for (;;) {
    auto frame = co_await net::read_frame(**sample);
    auto* m = std::get_if<net::Message>(&frame);
    if (m == nullptr) co_return;
    if (mode == Behaviour::Sample::silent) continue;
    if (!co_await net::write_frame(**sample, *m)) co_return;
  }
}

// The punch's 100 ms ticks; stops when the punch ends or the host goes.
asio::awaitable<void> tick_punch(std::weak_ptr<Host> weak, std::shared_ptr<bool> alive) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = p2p::Clock::now();
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || !*alive) co_return;
    auto host = weak.lock();
    if (!host || !host->puncher) co_return;
    auto socket = host->server.socket();
    const auto send = [&socket](std::span<const std::uint8_t> d, const udp::endpoint& to) {
      boost::system::error_code e;
      if (socket && to.protocol() == socket->local_endpoint(e).protocol())
        socket->send_to(asio::buffer(d.data(), d.size()), to, 0, e);
    };
    const auto now = p2p::Clock::now();
    if (!host->puncher->on_tick(now, send)) co_return;
    while (next <= now) next += std::chrono::milliseconds(100);
  }
}

// Lets the host go on its own executor, wherever the session drops it.
struct HostHolder {
  std::shared_ptr<void> connection;
  std::shared_ptr<Host> host;
  ~HostHolder() {
    auto ex = host->ex;
    asio::post(ex, [h = std::move(host), c = std::move(connection)]() mutable {
      c.reset();
      h.reset();
    });
  }
};

}  // namespace

bool is_direct_greeting(std::span<const std::uint8_t> first) {
  const auto g = p2p::kDirectGreeting;
  return first.size() == g.size() && std::equal(first.begin(), first.end(), g.begin());
}

rt::Awaitable<std::string> answer_direct(net::SessionStream stream, net::WeakCommandSender session,
                                         DirectHostOptions options) {
  const Behaviour& behave = options.behave;
  auto ex = co_await asio::this_coro::executor;

  // The offer.
  auto first = co_await stream.recv();
  if (!first || !std::holds_alternative<net::StreamData>(*first))
    co_return std::string(p2p::kOtherSideLeft);
  auto& offer_bytes = std::get<net::StreamData>(*first).bytes;
  stream.consumed(offer_bytes.size());
  auto offer = p2p::P2pOffer::deserialize(
      std::string_view(reinterpret_cast<const char*>(offer_bytes.data()), offer_bytes.size()));
  if (!offer) co_return "offer: " + offer.error().text();
  if (behave.leave_on_offer) {
    stream.close();
    co_return std::string("left");
  }

  // The socket, the certificate and the server.
  auto cert = make_self_signed();
  if (!cert) co_return "certificate: " + cert.error();
  p2p::QuicServerConfig cfg;
  cfg.certificate_pem = cert->certificate_pem;
  cfg.key_pem = cert->key_pem;
  std::uint16_t port = 0;
  std::vector<udp::endpoint> mapped;
  if (!options.stun.empty() && options.bind.is_v4()) {
    boost::system::error_code e;
    udp::socket probe(ex);
    probe.open(udp::v4(), e);
    if (!e) probe.bind(udp::endpoint(options.bind, 0), e);
    if (e) co_return "socket: " + e.message();
    port = probe.local_endpoint(e).port();
    const auto start = p2p::Clock::now();
    auto targets = co_await p2p::resolve_targets(options.stun, start + std::chrono::milliseconds(1500));
    mapped = co_await p2p::nat_probe(probe, targets, start);
  }
  auto host = std::make_shared<Host>(ex, udp::endpoint(options.bind, port), cfg);
  std::copy(offer->secret.begin(), offer->secret.end(), host->token.begin());
  host->behave = behave;
  std::vector<udp::endpoint> peers;
  for (const auto& a : offer->at) peers.push_back(p2p::to_endpoint(a));
  host->puncher.emplace(peers, host->token, options.loopback, p2p::Clock::now());
  Host* raw = host.get();
  host->server.set_intercept([raw](std::span<const std::uint8_t> d, const udp::endpoint& from) {
    if (!p2p::read_punch_packet(d, raw->token)) return false;
    if (!raw->behave.punch) return true;
    auto socket = raw->server.socket();
    const auto send = [&socket](std::span<const std::uint8_t> out, const udp::endpoint& to) {
      boost::system::error_code e;
      socket->send_to(asio::buffer(out.data(), out.size()), to, 0, e);
    };
    raw->puncher->on_datagram(d, from, p2p::Clock::now(), send);
    return true;
  });
  if (auto s = host->server.start(); !s) co_return "socket: " + s.error();
  const auto local = host->server.local_endpoint();

  // The answer.
  if (!behave.answer_offer) {
    // Hold the stream open and say nothing until the other side leaves.
    while (auto ev = co_await stream.recv()) {
      if (!std::holds_alternative<net::StreamData>(*ev)) break;
    }
    co_return std::string(p2p::kOtherSideLeft);
  }
  std::string answer_text = behave.answer_text;
  if (answer_text.empty()) {
    p2p::Answer answer;
    std::vector<udp::endpoint> own{local};
    if (options.bind.is_unspecified())
      own = p2p::interface_candidates(p2p::os_interfaces, options.loopback, local.port(),
                                      std::nullopt);
    for (const auto& c : p2p::merge_candidates(mapped, own)) answer.at.push_back(p2p::to_socket_addr(c));
    answer.pin = cert->der;
    if (behave.wrong_pin) {
      auto other = make_self_signed();
      if (other) answer.pin = other->der;
    }
    answer_text = answer.serialize();
  }
  if (!co_await stream.write(bytes_of(answer_text))) co_return std::string(p2p::kOtherSideLeft);
  if (behave.punch) asio::co_spawn(ex, tick_punch(host, host->alive), asio::detached);

  // The rest of the exchange.
  for (;;) {
    auto ev = co_await stream.recv();
    if (!ev || !std::holds_alternative<net::StreamData>(*ev))
      co_return std::string(p2p::kOtherSideLeft);
    auto& m = std::get<net::StreamData>(*ev).bytes;
    stream.consumed(m.size());
    if (m == bytes_of(p2p::kEcho)) {
      if (behave.echo_delay.count() > 0) {
        asio::steady_timer t(ex, behave.echo_delay);
        co_await t.async_wait(asio::use_awaitable);
      }
      if (!co_await stream.write(bytes_of(p2p::kEcho))) co_return std::string(p2p::kOtherSideLeft);
    } else if (m == bytes_of(p2p::kGo)) {
      if (!co_await stream.write(bytes_of(behave.ready_text)))
        co_return std::string(p2p::kOtherSideLeft);
    } else if (m == bytes_of(p2p::kUse)) {
      if (!behave.open_carrier) continue;
      auto conn = host->verified.lock();
      if (!conn) co_return std::string("\"use\" without a connection");
      auto carrier = co_await conn->open_stream();
      if (!carrier) co_return "carrier: " + carrier.error();
      auto parts = p2p::direct_add_command(conn, std::move(*carrier), options.carrier_timeout);
      auto holder = std::make_shared<HostHolder>();
      holder->connection = std::move(parts.holder);
      holder->host = host;
      parts.holder = holder;
      net::Session::command(session, net::SessionCommand{net::cmd::AddDirect{std::move(parts)}});
      co_return std::string(kHandedOver);
    }
  }
}

}  // namespace velbrook::peers
