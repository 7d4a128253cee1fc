// The relay carrier: a session's base carrier over one relay WebSocket, and
// the watch on this computer's end of that connection.
//
// Messages map one to one: a byte message is one carrier message with its
// bytes; a text message, a ping or a pong each is one empty carrier message
// (the session's keepalive), so a relay that only answers pings still keeps
// an idle session alive. An empty carrier message leaves as a ping with an
// empty payload, any other as one byte message. A close frame ends the
// source; one with status 1008 first sets the end flag, so the whole session
// ends even with a direct carrier up.
//
// The address watch probes, every period, whether this end's local address
// of the relay connection is still there; after two probes in a row that
// find it gone, the end flag is set and the source ends. Connections over
// loopback or link-local addresses are not watched.
//
//   auto session = relay::relay_session(ex, std::move(socket), std::move(channel));
#pragma once

#include <velbrook/net/carrier.h>
#include <velbrook/net/session.h>
#include <velbrook/noise.h>
#include <velbrook/relay/socket.h>
#include <velbrook/rt/clock.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <optional>

namespace velbrook::relay {

// True when the local address is gone: a UDP socket cannot be bound to it
// (port 0) with the error "address not available". Success and every other
// failure answer false.
bool socket_probe(const asio::ip::address& local);

// Whether a connection from this local address is watched at all: not for
// none, 127.0.0.0/8, ::1 or fe80::/10.
bool watched_address(const std::optional<asio::ip::address>& local);

struct AddressWatch {
  std::optional<asio::ip::address> local;
  std::function<bool(const asio::ip::address&)> probe = socket_probe;
  std::chrono::milliseconds period{1'500};
  rt::Clock* clock = nullptr;  // none: the real clock
};

// The carrier over the socket; with a watch, its source is watched.
net::Carrier relay_carrier(RelaySocket socket, std::optional<AddressWatch> watch = std::nullopt);

struct RelaySessionOptions {
  net::SessionOptions session{};
  std::chrono::milliseconds probe_period{1'500};
  std::function<bool(const asio::ip::address&)> probe = socket_probe;
};

// Starts the session (side 0) over the socket after the handshake; the
// relay carrier's source is watched for this end's local address.
net::Session relay_session(rt::Executor ex, RelaySocket socket, noise::Channel channel,
                           RelaySessionOptions options = {}, std::uint8_t side = 0);

}  // namespace velbrook::relay
