// Stream forwarding between two sessions: every stream the near session's
// peer opens is opened, with the same first message, on the far session and
// pumped both ways until either end closes or fails. Streams the far peer
// opens are refused with "not supported".
//
//   auto busy = std::make_shared<rt::WatchSender<Busy>>(rt::watch(Busy{}).first);
//   co_await forward_streams(page_session, computer_session, busy);
//   page_session.end(); computer_session.end();
//
// Data passes one message at a time and unchanged (parts that begin with
// 0x01 included); credit goes back to the sender only after its data has
// left on the other session.
#pragma once

#include <velbrook/net/session.h>
#include <velbrook/net/watches.h>

#include <optional>
#include <string>
#include <string_view>

namespace velbrook::net {

inline constexpr std::string_view kNotSupported = "not supported";

// Runs until either session stops delivering peer-opened streams. Each
// forwarded pair runs as a task of its own and outlives this call until
// its streams end.
Awaitable<void> forward_streams(Session& near, Session& far, BusyCounter busy = nullptr);

// One direction: none on a clean end, else the failure text.
Awaitable<std::optional<std::string>> pump_one_way(SessionStream& source, StreamWriter dest);

// Both directions of one pair, until one ends; the other end then closes
// (clean end) or resets with the failure text.
Awaitable<void> pump_pair(SessionStream near, SessionStream far, BusyCounter busy);

}  // namespace velbrook::net
