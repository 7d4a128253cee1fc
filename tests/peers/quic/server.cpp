#include "velbrook/peers/quic_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "velbrook/p2p/sockets.h"

#include <cstdio>
#include <exception>

namespace velbrook::peers {

using asio::ip::udp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Reports what escaped a spawned coroutine instead of dropping it.
void report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "quic peer: %s\n", x.what());
  }
}

asio::awaitable<void> echo_stream(std::shared_ptr<p2p::QuicStream> s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), tuple_awaitable);
    if (ec) break;  // eof: the client finished its half
    auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), tuple_awaitable);
    if (wec) co_return;
  }
  s->shutdown_send();
}

}  // namespace

asio::awaitable<void> echo_connection(std::shared_ptr<p2p::QuicConnection> conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn->accept_stream();
    if (!s) co_return;
    asio::co_spawn(ex, echo_stream(*s), report);
  }
}

QuicServer::QuicServer(asio::any_io_executor ex, udp::endpoint bind, p2p::QuicServerConfig config,
                       Handler handler)
    : ex_(std::move(ex)), bind_(bind), config_(std::move(config)), handler_(std::move(handler)) {}

QuicServer::~QuicServer() { stop(); }

Result<void, std::string> QuicServer::start() {
  boost::system::error_code ec;
  socket_ = std::make_shared<udp::socket>(ex_);
  socket_->open(bind_.protocol(), ec);
  if (!ec && bind_.address().is_v6()) socket_->set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket_->bind(bind_, ec);
  if (!ec) socket_->non_blocking(true, ec);
  if (ec) return fail(ec.message());
  p2p::enable_receive_offload(*socket_);
  receive();
  return {};
}

void QuicServer::stop() {
  *alive_ = false;
  // Handlers may still hold their connection: close each one here.
  for (auto& [from, conn] : conns_) conn->close();
  conns_.clear();
  if (socket_) {
    boost::system::error_code ec;
    socket_->close(ec);
  }
}

udp::endpoint QuicServer::local_endpoint() const {
  boost::system::error_code ec;
  return socket_ ? socket_->local_endpoint(ec) : udp::endpoint();
}

void QuicServer::receive() {
  socket_->async_wait(udp::socket::wait_read, [this, alive = alive_](boost::system::error_code ec) {
    if (!*alive || ec == asio::error::operation_aborted) return;
    // Take what is queued without waiting; coalesced datagrams come split.
    const auto each = [this](std::span<const std::uint8_t> d, const udp::endpoint& from) {
      dispatch(d, from);
    };
    for (int i = 0; i < 64 && *alive; ++i)
      if (!p2p::receive_batch(*socket_, buf_, each)) break;
    if (*alive) receive();
  });
}

void QuicServer::dispatch(std::span<const std::uint8_t> d, const udp::endpoint& from) {
  if (intercept_ && intercept_(d, from)) return;
  auto it = conns_.find(from);
  if (it != conns_.end() && it->second->is_closed()) {
    conns_.erase(it);
    it = conns_.end();
  }
  if (it != conns_.end()) {
    it->second->receive_datagram(d, from);
  } else if (auto conn = p2p::accept_quic(socket_, d, from, config_)) {
    conns_[from] = *conn;
    asio::co_spawn(ex_, handler_(*conn), report);
  }
}

}  // namespace velbrook::peers
