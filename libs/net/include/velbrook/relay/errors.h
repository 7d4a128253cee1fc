// RelayError: the one error type of a failed relay dial, and of a failed
// direct accept of a page pipe. Ten kinds, each with one fixed text or a
// fixed pattern around a detail; to_string() is how it is shown.
//
//   auto e = RelayError::context("sending the handshake",
//                                RelayError::other("connection closed"));
//   e.to_string();  // "sending the handshake: connection closed"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velbrook/noise.h"

namespace velbrook::relay {

// The step at which opening the relay connection failed.
enum class ConnectStage : std::uint8_t { Network = 0, Lookup = 1, Tcp = 2, Handshake = 3 };

// "this device is not online", "cannot find the relay's address",
// "cannot connect to the relay", "the relay did not complete the connection".
std::string_view text(ConnectStage stage);

// The fixed texts a TimedOut error may name.
inline constexpr std::string_view kWaitRelay = "the relay";
inline constexpr std::string_view kWaitPickUp = "the computer to pick up";
inline constexpr std::string_view kWaitAnswer = "the computer's answer";
inline constexpr std::string_view kWaitHello = "the client's hello";

struct RelayError {
  enum class Kind : std::uint8_t {
    Offline,      // "the computer is offline"
    Moved,        // "the computer is connected to another relay (" url ")"
    Unlocated,    // "the relay cannot tell where the computer is"
    Refused,      // "the relay refused the credentials"
    Unavailable,  // "the relay is not available right now"
    Connect,      // stage text " (" detail ")"
    TimedOut,     // "timed out waiting for " what
    NotAccepted,  // "the computer did not accept this device (or the key is wrong)"
    Unexpected,   // "unexpected message from the relay: " text
    Other,        // the text itself
  };

  Kind kind = Kind::Other;
  // Moved: the url; Connect: the detail; Unexpected and Other: the text.
  std::string text;
  // Unlocated: the relays the relay named.
  std::vector<std::string> relays;
  // Connect only.
  ConnectStage stage = ConnectStage::Network;
  // TimedOut only: one of the kWait* texts.
  std::string_view what;

  static RelayError offline() { return {Kind::Offline}; }
  static RelayError moved(std::string url) { return {Kind::Moved, std::move(url)}; }
  static RelayError unlocated(std::vector<std::string> relays) {
    return {Kind::Unlocated, {}, std::move(relays)};
  }
  static RelayError refused() { return {Kind::Refused}; }
  static RelayError unavailable() { return {Kind::Unavailable}; }
  static RelayError connect(ConnectStage stage, std::string detail) {
    return {Kind::Connect, std::move(detail), {}, stage};
  }
  static RelayError timed_out(std::string_view what) {
    return {Kind::TimedOut, {}, {}, ConnectStage::Network, what};
  }
  static RelayError not_accepted() { return {Kind::NotAccepted}; }
  static RelayError unexpected(std::string text) { return {Kind::Unexpected, std::move(text)}; }
  static RelayError other(std::string text) { return {Kind::Other, std::move(text)}; }

  // Connect with a detail the caller composed ("HTTP 403", ...).
  static RelayError from_text(ConnectStage stage, std::string detail) {
    return connect(stage, std::move(detail));
  }
  // Connect whose detail is the system error's own text.
  static RelayError from_display(ConnectStage stage, const std::error_code& e);
  // Other with the Noise error's text ("noise: decrypt error", ...).
  static RelayError from_noise(const noise::Error& e);
  // Puts "step: " in front of the text of an Other; any other kind is
  // handed back unchanged.
  static RelayError context(std::string_view step, RelayError e);

  std::string to_string() const;

  friend bool operator==(const RelayError&, const RelayError&) = default;
};

}  // namespace velbrook::relay
