// The computer's side of a direct path, for the stand-in of the service
// program and for tests: given a signalling stream that the session's peer
// opened with the greeting {"kind":"direct"}, answer it.
//
//   if (auto in = co_await session.accept(); in && peers::is_direct_greeting(in->first))
//     rt::spawn(ex, peers::answer_direct(std::move(in->stream), session.weak())).detach();
//
// What it does: reads the offer, binds a UDP socket, answers with that
// socket's candidates and the DER bytes of a fresh self-signed certificate,
// punches towards the offer's candidates (and answers every punch probe that
// carries the offer's secret), answers every "echo", answers "go" with
// "ready", serves QUIC on the same socket presenting that certificate with
// ALPN "velbrook/1", checks that the first frame of the client's first
// stream is the secret and echoes every later frame, and after "use" opens a
// stream on that connection and hands it to its own session as the direct
// carrier (AddDirect). The socket, the server and the connection then live
// as long as the session keeps that carrier.
//
// `DirectHostBehaviour` makes it misbehave in one way at a time, for tests of
// the dialer's failure texts. Everything runs on the caller's executor.
#pragma once

#include "velbrook/net/session.h"
#include "velbrook/rt/asio.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velbrook::peers {

struct DirectHostBehaviour {
  bool answer_offer = true;       // false: the offer is never answered
  bool leave_on_offer = false;    // close the signalling stream instead of answering
  std::string answer_text;        // not empty: sent instead of the real answer
  std::chrono::milliseconds echo_delay{0};  // before each relayed echo's answer
  bool punch = true;              // false: punch datagrams are neither sent nor answered
  std::string ready_text = "\"ready\"";  // the answer to "go"
  bool wrong_pin = false;         // tell another certificate than the one presented
  enum class Sample { echo, silent, finish } sample = Sample::echo;
  bool open_carrier = true;       // false: nothing is opened after "use"
};

struct DirectHostOptions {
  // Only loopback candidates and peers.
  bool loopback = true;
  // The UDP socket's address; the unspecified address lists the interface
  // candidates, any other address is the one candidate.
  boost::asio::ip::address bind = boost::asio::ip::make_address("127.0.0.1");
  // STUN targets ("203.0.113.10:3478"): the socket's mapped addresses lead
  // the candidates. The probe runs on a socket of its own whose port the
  // server then takes over.
  std::vector<std::string> stun;
  // The direct carrier's liveness timeout on this side.
  std::chrono::milliseconds carrier_timeout{1000};
  DirectHostBehaviour behave{};
};

inline constexpr std::string_view kHandedOver = "handed over";

// Whether a stream's first message is the signalling greeting.
bool is_direct_greeting(std::span<const std::uint8_t> first);

// Answers one signalling stream until the carrier is handed over (answers
// "handed over") or the exchange ends (the reason, such as "the other side
// left").
rt::Awaitable<std::string> answer_direct(net::SessionStream stream, net::WeakCommandSender session,
                                         DirectHostOptions options = {});

}  // namespace velbrook::peers
