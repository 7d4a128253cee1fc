// Small helpers shared by the direct path tests: running a coroutine to its
// end on a fresh io_context, and loopback addresses.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace velbrook::p2p::testing {

namespace asio = boost::asio;
using asio::ip::udp;

// Runs `make(io)`'s awaitable on `io` until everything on it has finished,
// and answers its result.
template <class Make>
auto run(asio::io_context& io, Make make) {
  using T = typename decltype(make())::value_type;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  io.restart();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline udp::endpoint ep(const std::string& address, unsigned short port) {
  return {asio::ip::make_address(address), port};
}

inline bool have_ipv6_loopback() {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v6(), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

}  // namespace velbrook::p2p::testing
