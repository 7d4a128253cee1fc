// Reads with a deadline that every ping or pong starts afresh.
#pragma once

#include <velbrook/relay/socket.h>
#include <velbrook/rt/clock.h>

#include <optional>

namespace velbrook::relay {

// The next message, close, end or failure; none when nothing at all (not
// even a ping or a pong) arrived for `limit`. Runs on the socket's strand.
Awaitable<std::optional<WsEvent>> read_within(RelaySocket& sock, rt::Clock& clock,
                                              rt::Clock::duration limit);

}  // namespace velbrook::relay
