// Opening one WebSocket to one relay for one computer, and waiting until the
// relay says the computer has picked up.
//
// relay_connect turns a relay address ("wss://relay.example:443") into an
// open RelaySocket, telling every refusal and failure apart as a RelayError;
// relay_attempt puts the dial address in front ("/v1/dial?host=" and the
// percent-encoded host id) and the wait for the relay's ready notice
// {"t":"ready","conn":"..."} behind.
//
// Plain ws:// is used only towards loopback hosts ("localhost", 127.0.0.0/8,
// ::1): a dial token never crosses a network in the clear. wss:// verifies
// the relay's certificate against the system's trust store (plus an extra CA
// the caller may pass in code) and checks the host name or IP literal; the
// server name is sent only for names.
//
// Name lookups run on a pool of their own (one thread per lookup), so one
// lookup that hangs cannot hold up the others.
//
//   relay::ConnectOptions opts;              // Timings{}, the real clock
//   auto r = co_await relay::relay_attempt("wss://relay.example", host_id, token, opts);
//   if (r) { auto& [socket, conn] = *r; ... }
#pragma once

#include <velbrook/relay/errors.h>
#include <velbrook/relay/socket.h>
#include <velbrook/result.h>
#include <velbrook/rt/asio.h>
#include <velbrook/rt/clock.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velbrook::relay {

struct Timings {
  std::chrono::milliseconds lookup{5'000};       // name lookup of the relay's host
  std::chrono::milliseconds connect{8'000};      // all TCP connects together
  std::chrono::milliseconds per_address{4'000};  // one address's TCP connect
  std::chrono::milliseconds handshake{8'000};    // TLS and the WebSocket upgrade
  std::chrono::milliseconds ready{15'000};       // each read while waiting for the ready notice
  std::chrono::milliseconds answer{15'000};      // each read while waiting for the handshake answer
  std::chrono::milliseconds stagger{2'000};      // between the dial's attempts; retry after a move
  std::chrono::milliseconds probe{1'500};        // the address watch's period
};

struct ConnectOptions {
  Timings timings{};
  // The clock every deadline runs on; the real one when not set.
  rt::Clock* clock = nullptr;
  // One more trusted certificate authority for wss (PEM), besides the
  // system's trust store. Given in code only, for tests.
  std::optional<std::string> extra_ca;

  rt::Clock& the_clock() const { return clock ? *clock : rt::steady_clock(); }
};

// A relay address taken apart.
struct RelayAddress {
  bool tls = false;      // "wss"
  std::string host;      // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string authority; // host (bracketed when IPv6) and ":port" as written
  std::string target;    // path and query, "/" when none
};

// The address made into a request, or the reason it cannot be one.
Result<RelayAddress, std::string> parse_relay_address(std::string_view address);

// "localhost", 127.0.0.0/8 or ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

// Whether the address may be dialed at all: wss://, or ws:// towards a
// loopback host. Addresses that cannot be parsed are not usable.
bool is_usable_relay(std::string_view address);

// The text of a refused plain relay address.
inline constexpr std::string_view kMustUseWss = "the relay address must use wss";

// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX.
std::string percent_encode(std::string_view text);

// The relay address, "/v1/dial?host=" and the percent-encoded host id.
std::string dial_address(std::string_view relay, std::string_view host_id);

// Text a relay sent, made fit to show: control characters become "?" and
// it is cut to about 200 bytes (on a UTF-8 boundary, with "..." added).
std::string shown_relay_text(std::string_view text);

// Opens the WebSocket; the token travels as "Authorization: Bearer <token>".
Awaitable<Result<RelaySocket, RelayError>> relay_connect(std::string address,
                                                         std::optional<std::string> dial_token,
                                                         ConnectOptions options);

struct Attempt {
  RelaySocket socket;
  std::string conn;  // the connection id of the ready notice
};

// relay_connect at the dial address of host_id, then the ready notice.
Awaitable<Result<Attempt, RelayError>> relay_attempt(std::string relay, std::string host_id,
                                                     std::optional<std::string> dial_token,
                                                     ConnectOptions options);

}  // namespace velbrook::relay
