// The NAT probe and the candidate list of a direct path attempt.
//
// The attempt opens its PathSockets, asks STUN servers beside the relays how
// its IPv4 socket is seen from outside (RFC 5389 Binding Requests, read only
// as far as this program needs), and lists the mapped addresses followed by
// its own interface candidates:
//
//   auto g = co_await p2p::gather_candidates(ex, {.targets = {"relay.example:3478"}});
//   if (!g) co_return fail(g.error());           // only the IPv4 bind can fail
//   use(g->sockets, g->candidates);
//
// The probe is bounded: lookups end 1.5 s after its start, the whole probe
// 2.5 s after it, or 150 ms after the first answer (ProbeTimings). Nothing
// but the IPv4 socket's bind and local port can fail; unresolvable targets,
// silent servers and malformed answers only give fewer mapped addresses.
// Everything runs on the caller's executor; name lookups run on Asio's
// resolver thread and a lookup still running at the deadline is abandoned.
#pragma once

#include "velbrook/p2p/interfaces.h"
#include "velbrook/p2p/sockets.h"
#include "velbrook/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velbrook::p2p {

using namespace std::chrono_literals;

struct ProbeTimings {
  Clock::duration lookups = 1500ms;      // name lookups, from the probe's start
  Clock::duration probe = 2500ms;        // the whole probe, from its start
  Clock::duration after_answer = 150ms;  // the probe ends this long after its first answer
  Clock::duration repeat = 400ms;        // a silent probe sends its requests again after this
  Clock::duration send = 50ms;           // limit of one request's send
};

// What the probe needs of the attempt's settings.
struct ProbeSettings {
  // Literal socket addresses ("192.0.2.1:3478") or "host:port" texts.
  std::vector<std::string> targets;
  // Every relay is on this computer: no probe, loopback candidates only.
  bool loopback = false;
};

using TransactionId = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kBindingRequestSize = 32;

// The 32-byte Binding Request with the SOFTWARE attribute "velbrook".
std::array<std::uint8_t, kBindingRequestSize> binding_request(const TransactionId& id);

// The mapped IPv4 address of a Binding Success Response carrying `id`: its
// first XOR-MAPPED-ADDRESS of length 8. The message length, the magic cookie
// and the sender are not looked at.
std::optional<asio::ip::udp::endpoint> read_binding_answer(std::span<const std::uint8_t> datagram,
                                                           const TransactionId& id);

// One target text as a literal IPv4 socket address, when it is one.
std::optional<asio::ip::udp::endpoint> literal_target(const std::string& text);

// IPv4 socket addresses of the targets, in the order the lookups finished,
// each once. Literals count at once; names are looked up, first IPv4 answer
// with the text's port; a text without a port, a failed lookup or one with
// only IPv6 answers gives nothing. Never fails.
asio::awaitable<std::vector<asio::ip::udp::endpoint>> resolve_targets(
    const std::vector<std::string>& targets, Clock::time_point deadline);

// Sends Binding Requests from `socket` to every target, again every
// `repeat` until the first answer, and collects the mapped addresses in the
// order their first answer came. Never fails.
asio::awaitable<std::vector<asio::ip::udp::endpoint>> nat_probe(
    asio::ip::udp::socket& socket, const std::vector<asio::ip::udp::endpoint>& targets,
    Clock::time_point start, const ProbeTimings& timings = {});

struct Gathered {
  PathSockets sockets;
  std::vector<asio::ip::udp::endpoint> candidates;  // at most kMaxCandidates
};

// Opens the sockets, probes (not in loopback mode), and lists the mapped
// addresses, then the interface candidates, without later copies, at most 16.
asio::awaitable<Result<Gathered, std::string>> gather_candidates(
    asio::any_io_executor ex, ProbeSettings settings, ProbeTimings timings = {},
    InterfaceSource interfaces = os_interfaces);

}  // namespace velbrook::p2p
