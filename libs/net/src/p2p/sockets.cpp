#include "velbrook/p2p/sockets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velbrook::p2p {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

Result<PathSockets, std::string> PathSockets::open(const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  udp::socket v4(ex);
  v4.open(udp::v4(), ec);
  if (!ec) v4.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) v4.non_blocking(true, ec);
  if (ec) return fail(ec.message());
  auto local = v4.local_endpoint(ec);
  if (ec) return fail(ec.message());
  PathSockets s(std::move(v4));
  s.v4_port_ = local.port();

  udp::socket v6(ex);
  v6.open(udp::v6(), ec);
  if (!ec) v6.set_option(asio::ip::v6_only(true), ec);
  if (!ec) v6.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (!ec) v6.non_blocking(true, ec);
  if (!ec) {
    auto l6 = v6.local_endpoint(ec);
    if (!ec) s.v6_port_ = l6.port();
    s.v6_.emplace(std::move(v6));
  }
  return s;
}

udp::socket* PathSockets::socket_for(const udp::endpoint& to) {
  if (to.address().is_v4()) return &v4_;
  return v6();
}

bool PathSockets::poll_send(std::span<const std::uint8_t> datagram, const udp::endpoint& to) {
  udp::socket* s = socket_for(to);
  if (s == nullptr || !s->is_open()) return false;
  boost::system::error_code ec;
  // The sockets are non-blocking: a full send buffer gives would_block and
  // the datagram is dropped, as a send that never waits must.
  s->send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  return !ec;
}

asio::awaitable<void> PathSockets::wait_writable(Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  std::array<udp::socket*, 2> sockets{&v4_, v6()};
  for (udp::socket* s : sockets) {
    if (s == nullptr || !s->is_open()) continue;
    auto r = co_await (s->async_wait(udp::socket::wait_write, tuple_awaitable) ||
                       timer.async_wait(tuple_awaitable));
    if (r.index() == 1) co_return;  // the limit passed
  }
}

asio::awaitable<Received> PathSockets::receive(udp::socket& socket, std::span<std::uint8_t> buffer,
                                               Clock::time_point deadline) {
  // Waits for readability and then takes the datagram without waiting: a
  // wait that loses the race against the deadline is cancelled before any
  // datagram was taken, so none is lost.
  Received out;
  asio::steady_timer timer(socket.get_executor());
  timer.expires_at(deadline);
  for (;;) {
    boost::system::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    out.size = socket.receive_from(asio::buffer(buffer.data(), buffer.size()), out.from, 0, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      out.error = ec;
      co_return out;
    }
    if (Clock::now() >= deadline) break;
    auto r = co_await (socket.async_wait(udp::socket::wait_read, tuple_awaitable) ||
                       timer.async_wait(tuple_awaitable));
    if (r.index() == 1) break;
    if (auto [wec] = std::get<0>(r); wec) {
      out.error = wec;
      co_return out;
    }
  }
  out.size = 0;
  out.error = asio::error::timed_out;
  co_return out;
}

Result<udp::socket, std::string> PathSockets::take_for(const udp::endpoint& peer) && {
  if (peer.address().is_v4()) {
    if (v6_) v6_->close();
    return std::move(v4_);
  }
  if (!v6_) return fail(std::string("no IPv6 here"));
  v4_.close();
  return std::move(*v6_);
}

}  // namespace velbrook::p2p
