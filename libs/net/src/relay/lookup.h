// Name lookups of relay hosts, each on a thread of its own: a lookup that
// hangs holds up nobody else, and its caller gives up at its deadline.
#pragma once

#include <velbrook/relay/errors.h>
#include <velbrook/result.h>
#include <velbrook/rt/asio.h>
#include <velbrook/rt/clock.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velbrook::relay {

// How many lookups may run at the same time in the whole process; past it a
// lookup fails at once rather than starting yet another thread.
inline constexpr std::size_t kMaxLookups = 64;

// The addresses of (host, port) in the order the resolver gave them; an IP
// literal is taken as it is. Failures are Connect errors of the lookup stage.
rt::Awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>, RelayError>> lookup_host(
    std::string host, std::uint16_t port, rt::Clock& clock, rt::Clock::duration limit);

// Lookups running now (threads not yet returned).
std::size_t lookups_running();

}  // namespace velbrook::relay
