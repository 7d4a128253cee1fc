/*
 * Opens a pair of UDP sockets, one per address family, and moves datagrams through them singly or
 * in batches. PathSockets picks the socket by the family of the peer, and take_for finally gives
 * up one socket and closes the other. The sockets are non-blocking, so sends and reads return at
 * once and waiting is done separately against a timer. The batch functions let the kernel split or
 * join datagrams where it can, and fall back to single ones where it cannot.
 */
#include "velbrook/p2p/sockets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace velbrook::p2p {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
// Errors come back as values instead of exceptions. This matters for the || operator below, which
// ends on the first operand that does not throw: a wait that fails also ends the race at once,
// rather than leaving it to the timer.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// IPv4 is required and any failure there fails the call. IPv6 is optional: if its socket cannot be
// set up, the result simply lacks one.
Result<PathSockets, std::string> PathSockets::open(const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  udp::socket v4(ex);
  v4.open(udp::v4(), ec);
  if (!ec) v4.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) v4.non_blocking(true, ec);
  if (ec) return fail(ec.message());
  // Binding to port 0 lets the system choose, so the real port is known only after the bind.
  auto local = v4.local_endpoint(ec);
  if (ec) return fail(ec.message());
  PathSockets s(std::move(v4));
  s.v4_port_ = local.port();

  udp::socket v6(ex);
  v6.open(udp::v6(), ec);
  // Keeps IPv4 traffic off this socket; it belongs to v4_. The option has to be set before the
  // bind.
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

// Waits for the sockets one after the other, not for whichever is ready first. Both waits share
// one timer, so the limit covers them together.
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
  // An absolute deadline: further rounds of the loop do not extend it.
  timer.expires_at(deadline);
  for (;;) {
    boost::system::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    // Reading comes before the deadline check, so a datagram already queued is returned even when
    // the deadline has passed. The loop is needed because a socket reported readable may still
    // have nothing to read.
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

// Once this is on, one read may return several datagrams joined together, so the socket should be
// read with receive_batch, which splits them again.
void enable_receive_offload(udp::socket& socket) {
  int one = 1;
  // Refused on kernels without it: datagrams then come one by one.
  ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &one, sizeof one);
}

// Takes one read's worth of data and calls each once per datagram, in order. The spans point into
// buffer and hold only until it is reused. False means that recvmsg failed, which includes having
// nothing queued; true means something was taken.
bool receive_batch(udp::socket& socket, std::span<std::uint8_t> buffer,
                   const std::function<void(std::span<const std::uint8_t>, const udp::endpoint&)>& each) {
  sockaddr_storage sa{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
  if (n < 0) return false;
  // Without a UDP_GRO message the whole read is one datagram, hence a single segment of n bytes.
  std::size_t segment = static_cast<std::size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int g = 0;
      std::memcpy(&g, CMSG_DATA(c), sizeof g);
      if (g > 0) segment = static_cast<std::size_t>(g);
    }
  }
  udp::endpoint from;
  if (msg.msg_namelen > from.capacity()) return true;
  std::memcpy(from.data(), &sa, msg.msg_namelen);
  from.resize(msg.msg_namelen);
  // An empty datagram is valid in UDP, but the loop below would pass over it.
  if (n == 0) {
    each({}, from);
    return true;
  }
  // The last piece may be shorter: 3000 bytes with a segment of 1200 give 1200, 1200 and 600.
  for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += segment)
    each(std::span(buffer.data() + off, std::min(segment, static_cast<std::size_t>(n) - off)), from);
  return true;
}

// Sends data as datagrams of segment bytes, the last one possibly shorter. The segment must be
// above zero and fit 16 bits. The caller keeps offload between calls, so a refusal by the kernel
// is remembered and not tried again.
boost::system::error_code send_batch(udp::socket& socket, const std::uint8_t* data,
                                     std::size_t size, std::size_t segment, const udp::endpoint& to,
                                     bool& offload) {
  if (size > segment && offload) {
    iovec iov{const_cast<std::uint8_t*>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    if (::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT) >= 0) return {};
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return asio::error::would_block;
    // Only these three errors fall through to single sends. The failed sendmsg sent nothing, so
    // the loop can start from the beginning without duplicates.
    if (e != EIO && e != EINVAL && e != EOPNOTSUPP) return {e, boost::system::system_category()};
    offload = false;  // this kernel or device cannot segment: send one by one
  }
  for (std::size_t off = 0; off < size; off += segment) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(data + off, std::min(segment, size - off)), to, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Nothing has left yet, so the caller can retry the whole batch without sending any part
      // twice.
      if (off == 0) return asio::error::would_block;
      return {};  // the rest is lost; loss recovery resends it
    }
  }
  return {};
}

// Callable only on an rvalue, as it moves a socket out and leaves the object spent. A missing IPv6
// socket is reported before v4_ is closed, so that failure changes nothing.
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
