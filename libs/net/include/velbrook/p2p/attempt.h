// One attempt to give a relayed session a direct carrier: a QUIC
// connection straight to the computer, taken into use only when it is
// clearly quicker than the relay.
//
//   auto path = co_await p2p::try_direct_path(session.weak(), session.route(), settings);
//   if (path) keep(path->connection, path->relayed_median);   // the route is direct now
//   else drop(path.error());                                  // "not quicker", "no path", ...
//
// The attempt signals on a fresh stream of the session (greeting
// {"kind":"direct"}): offer, answer, five relayed echoes while punching,
// "go" / "ready", QUIC with the computer's pinned certificate, five echoes
// on a sample stream, "use", then the stream the computer opens becomes the
// session's direct carrier through AddDirect. Any failure ends the attempt
// with one text and drops what it made; nothing is retried here.
//
// The attempt holds the session only through its weak command sender and its
// route watch, so it never keeps the session alive; a session that ends
// while the attempt waits gives "connection lost". Runs on the caller's
// executor, which the UDP sockets and the QUIC connection then live on: the
// connection must only be used from there (the carrier and holder handed to
// the session hop onto it by themselves).
#pragma once

#include "velbrook/net/route.h"
#include "velbrook/net/session.h"
#include "velbrook/net/ways.h"
#include "velbrook/p2p/interfaces.h"
#include "velbrook/p2p/nat.h"
#include "velbrook/p2p/punch.h"
#include "velbrook/p2p/quic.h"
#include "velbrook/p2p/records.h"
#include "velbrook/result.h"
#include "velbrook/rt/clock.h"
#include "velbrook/rt/watch.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velbrook::p2p {

using namespace std::chrono_literals;

// The greeting of the signalling stream.
inline constexpr std::string_view kDirectGreeting = R"({"kind":"direct"})";

// The signalling words, as JSON strings, byte for byte.
inline constexpr std::string_view kEcho = R"("echo")";
inline constexpr std::string_view kGo = R"("go")";
inline constexpr std::string_view kReady = R"("ready")";
inline constexpr std::string_view kUse = R"("use")";

// Failure texts of the attempt itself.
inline constexpr std::string_view kNoAnswer = "the other side did not answer";
inline constexpr std::string_view kOtherSideLeft = "the other side left";
inline constexpr std::string_view kNoPath = "no path";
inline constexpr std::string_view kNotQuicker = "not quicker";
inline constexpr std::string_view kUnexpectedAnswer = "another answer than expected";

// An error of the attempt made from a fixed text.
inline std::string p2p_error(std::string_view text) { return std::string(text); }

// What the code for remote computers tells the attempt.
struct DirectSettings {
  // STUN targets ("host:3478") and the loopback flag.
  ProbeSettings probe;
};

struct AttemptTimings {
  std::chrono::milliseconds answer{8000};      // the answer to the offer
  std::chrono::milliseconds echo{8000};        // each relayed echo's answer
  std::chrono::milliseconds ready{8000};       // "ready" after "go"
  std::chrono::milliseconds quic_echo{8000};   // each echo on the sample stream
  std::chrono::milliseconds carrier{8000};     // the stream the computer opens after "use"
  std::chrono::milliseconds route{8000};       // the route turning direct
  std::chrono::milliseconds min_carrier_timeout{1000};
  ProbeTimings probe{};
  PunchTimings punch{};
  QuicTimings quic{};  // its connect limit gives "no answer over QUIC"
};

// A successful attempt: the connection the session's direct carrier runs on
// and the relayed round trip measured on the way.
struct DirectPath {
  std::shared_ptr<QuicConnection> connection;
  rt::Clock::duration relayed_median{};
};

// Socket addresses between the records' form and Asio's.
asio::ip::udp::endpoint to_endpoint(const SocketAddr& a);
SocketAddr to_socket_addr(const asio::ip::udp::endpoint& e);

// The sorted list's element at size / 2; the largest duration when empty.
rt::Clock::duration median(std::vector<rt::Clock::duration> samples);

// direct + 15 ms <= relayed and direct <= 0.8 x relayed.
bool quicker(rt::Clock::duration direct, rt::Clock::duration relayed);

// The direct carrier's timeout: 3 x the QUIC median, at least `floor`.
std::chrono::milliseconds carrier_timeout(rt::Clock::duration quic_median,
                                          std::chrono::milliseconds floor);

// The next data message of the stream, its length reported as consumed:
// "the other side did not answer" after `timeout`, "the other side left"
// when the stream closes, is reset or is gone.
rt::Awaitable<Result<std::vector<std::uint8_t>, std::string>> wait_answer(
    net::SessionStream& stream, rt::Clock::duration timeout, rt::Clock& clock);

// The parts of AddDirect for a stream of `connection`: a framed carrier over
// the stream, liveness = the connection's accepted-datagram count, a holder
// that keeps the connection, and `timeout`. The carrier's I/O and the
// release of stream and connection run on the connection's executor,
// whichever thread the session uses them from.
net::DirectParts direct_add_command(std::shared_ptr<QuicConnection> connection,
                                    std::shared_ptr<QuicStream> stream,
                                    std::chrono::milliseconds timeout);

// This computer's usable addresses in the settings' mode: what the
// supervision compares between attempts to notice a network change.
std::vector<asio::ip::address> local_candidates(const DirectSettings& settings,
                                                const InterfaceSource& source = os_interfaces);

// The instants at which an attempt finished each of its steps, on the
// attempt's clock, for measurements: `start` when it began; each later one
// stays unset (the epoch) when the attempt ended before that step. The
// relayed samples and the punch run side by side, so `relayed` and
// `punched` are each their own branch's end.
struct AttemptTrace {
  rt::Clock::time_point start{};
  rt::Clock::time_point gathered{};   // sockets and candidates (the probe)
  rt::Clock::time_point answered{};   // the stream opened, offer out, answer in
  rt::Clock::time_point relayed{};    // the five relayed echoes
  rt::Clock::time_point punched{};    // the punch
  rt::Clock::time_point ready{};      // "go" answered with "ready"
  rt::Clock::time_point connected{};  // the QUIC handshake
  rt::Clock::time_point sampled{};    // the sample stream, its secret and five echoes
  rt::Clock::time_point carrier{};    // "use" out, the carrier stream in
  rt::Clock::time_point direct{};     // the route says direct
  rt::Clock::duration relayed_median{};
  rt::Clock::duration punch_rtt{};
  rt::Clock::duration quic_median{};
};

struct AttemptOptions {
  AttemptTimings timings{};
  rt::Clock* clock = nullptr;  // none: the real monotonic clock
  InterfaceSource interfaces = os_interfaces;
  // Filled in as the attempt goes, when given; it must outlive the attempt.
  AttemptTrace* trace = nullptr;
};

rt::Awaitable<Result<DirectPath, std::string>> try_direct_path(
    net::WeakCommandSender session, rt::WatchReceiver<net::Route> route,
    DirectSettings settings, AttemptOptions options = {});

}  // namespace velbrook::p2p
