// Reaching one remote computer through the relays it is known to use, into
// a running secure session.
//
// The primary relay is tried at once and the others one after another, a
// stagger period apart, several attempts in flight together; an attempt that
// fails at once starts the next queued relay at once. A 404 that names
// another relay is followed (at most three moves), relays a relay lists are
// queued, and when nothing succeeds the most telling failure is answered.
// Over the first socket whose relay reports the computer ready, the
// initiator side of the Noise handshake runs with the prologue of the host id
// and the connection id, and the session starts.
//
// Plain ws:// relays are taken only while the primary relay is plain too,
// and only towards loopback hosts.
//
//   relay::RelayDial d{.relay = m.relay, .host_id = m.host_id, .dial_token = grant,
//                      .payload = hello, .device_key = key, .host_key = m.host_key};
//   auto r = co_await relay::dial_relays(d, m.relays);   // under the caller's deadline
//   if (r) { net::Session s = std::move(r->session); remember(r->relay); }
#pragma once

#include <velbrook/net/session.h>
#include <velbrook/noise.h>
#include <velbrook/relay/carrier.h>
#include <velbrook/relay/connection.h>
#include <velbrook/relay/errors.h>
#include <velbrook/result.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velbrook::relay {

struct RelayDial {
  std::string relay;                      // the primary relay
  std::string host_id;
  std::optional<std::string> dial_token;  // never logged or shown
  std::vector<std::uint8_t> payload;      // of the first handshake message
  noise::Key device_key{};                // this device's private key
  noise::Key host_key{};                  // the computer's public key
};

struct DialOptions {
  ConnectOptions connect{};
  RelaySessionOptions session{};
};

struct Dialed {
  net::Session session;
  std::string relay;  // the relay through which the computer was reached
};

// The handshake done, the session not yet started.
struct Handshaken {
  RelaySocket socket;
  noise::Channel channel;
  std::string relay;
  std::string conn;
};

// Adds candidates to the queue: trailing "/" removed; wss:// taken, ws://
// only while `first` is ws:// too and only towards a loopback host; nothing
// already tried or queued.
void queue_relays(std::string_view first, const std::vector<std::string>& candidates,
                  const std::vector<std::string>& tried, std::vector<std::string>& queue);

// The dial up to the finished handshake.
Awaitable<Result<Handshaken, RelayError>> dial_handshake(const RelayDial& dial,
                                                         std::vector<std::string> relays,
                                                         DialOptions options = {});

// The whole dial: the running session and the relay that reached it.
Awaitable<Result<Dialed, RelayError>> dial_relays(const RelayDial& dial,
                                                  std::vector<std::string> relays,
                                                  DialOptions options = {});

}  // namespace velbrook::relay
