// PathSockets: the UDP sockets of one direct path attempt, an IPv4 socket
// bound to 0.0.0.0 port 0 and, when the stack allows it, an IPv6 socket bound
// to :: port 0. The NAT probe, the hole punching and the QUIC client use the
// same sockets one after the other, so the ports the other side learns are
// the ones QUIC later speaks from.
//
//   auto s = p2p::PathSockets::open(io.get_executor());
//   if (!s) return fail(s.error());
//   s->poll_send(bytes, peer);                       // never waits
//   auto got = co_await s->receive(s->v4(), buf, deadline);
//
// Sends never wait: a datagram goes out at once or is dropped. Receives take
// a deadline. All operations run on the executor the sockets were opened on;
// the type is not safe to use from several threads at once. Destroying it
// (or the socket taken out of it) closes the sockets; a pending receive then
// completes with operation_aborted.
#pragma once

#include "velbrook/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace velbrook::p2p {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One received datagram: its length and where it came from, or the error.
struct Received {
  boost::system::error_code error;  // asio::error::timed_out when the deadline passed
  std::size_t size = 0;
  asio::ip::udp::endpoint from;
};

// Batched datagram I/O for the QUIC connection (Linux UDP segmentation
// offload where the kernel has it, plain datagrams otherwise).
//
// `enable_receive_offload` lets the kernel hand over several datagrams of
// one sender at once; `receive_batch` then splits them again. Only the owner
// of a socket that reads it with `receive_batch` may enable it.
void enable_receive_offload(asio::ip::udp::socket& socket);

// Takes one read's worth of datagrams without waiting and calls `each` per
// datagram. Answers false when nothing was waiting (or on a receive error).
bool receive_batch(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                   const std::function<void(std::span<const std::uint8_t>,
                                            const asio::ip::udp::endpoint&)>& each);

// Sends `size` bytes holding datagrams of `segment` bytes each (the last may
// be shorter) to `to` in one call without waiting. Answers the error:
// would_block when the socket is full; after the kernel refused segmentation
// `offload` is cleared and the datagrams went out one by one.
boost::system::error_code send_batch(asio::ip::udp::socket& socket, const std::uint8_t* data,
                                     std::size_t size, std::size_t segment,
                                     const asio::ip::udp::endpoint& to, bool& offload);

class PathSockets {
 public:
  // Binds the IPv4 socket (failure: the operating system's text) and tries
  // the IPv6 socket (failure: no IPv6 socket). Reads the local ports; a
  // failure for the IPv4 socket is an error, for the IPv6 socket it leaves
  // the socket without a port (no IPv6 candidates).
  static Result<PathSockets, std::string> open(const asio::any_io_executor& ex);

  PathSockets(PathSockets&&) = default;
  PathSockets& operator=(PathSockets&&) = default;

  asio::ip::udp::socket& v4() { return v4_; }
  asio::ip::udp::socket* v6() { return v6_ ? &*v6_ : nullptr; }
  std::uint16_t v4_port() const { return v4_port_; }
  std::optional<std::uint16_t> v6_port() const { return v6_port_; }

  // The socket of the destination's family, or nullptr (IPv6 without an
  // IPv6 socket).
  asio::ip::udp::socket* socket_for(const asio::ip::udp::endpoint& to);

  // Sends once without waiting; a socket that cannot take the datagram now,
  // a failing send, or an IPv6 destination without an IPv6 socket drop it.
  // Answers whether the datagram went out.
  bool poll_send(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& to);

  // Waits until the IPv4 and then the IPv6 socket are ready to send, at most
  // `limit` in all. The outcome is not reported.
  asio::awaitable<void> wait_writable(Clock::duration limit);

  // Waits for one datagram on `socket` until `deadline`.
  static asio::awaitable<Received> receive(asio::ip::udp::socket& socket,
                                           std::span<std::uint8_t> buffer,
                                           Clock::time_point deadline);

  // Hands over the socket for a QUIC connection to `peer` and closes the
  // other one: "no IPv6 here" for an IPv6 peer without an IPv6 socket.
  Result<asio::ip::udp::socket, std::string> take_for(const asio::ip::udp::endpoint& peer) &&;

 private:
  explicit PathSockets(asio::ip::udp::socket v4) : v4_(std::move(v4)) {}

  asio::ip::udp::socket v4_;
  std::optional<asio::ip::udp::socket> v6_;
  std::uint16_t v4_port_ = 0;
  std::optional<std::uint16_t> v6_port_;
};

}  // namespace velbrook::p2p
