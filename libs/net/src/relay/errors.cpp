/*
 * Builds the error values of the relay code from a kind and a bare detail text, and adds the
 * wording a person reads only when an error is shown.
 */
#include "velbrook/relay/errors.h"

namespace velbrook::relay {

std::string_view text(ConnectStage stage) {
  switch (stage) {
    case ConnectStage::Network: return "this device is not online";
    case ConnectStage::Lookup: return "cannot find the relay's address";
    case ConnectStage::Tcp: return "cannot connect to the relay";
    case ConnectStage::Handshake: return "the relay did not complete the connection";
  }
  // Reached only by a value outside the enumerators, as a cast can produce.
  return "cannot connect to the relay";
}

RelayError RelayError::from_display(ConnectStage stage, const std::error_code& e) {
  return connect(stage, e.message());
}

RelayError RelayError::from_noise(const noise::Error& e) { return other(noise::to_string(e)); }

RelayError RelayError::context(std::string_view step, RelayError e) {
  // Kinds other than Other pass through untouched, because their text has a meaning of its own:
  // for Moved it is the relay that dial_handshake goes to next. For Other, the step "reading" and
  // the text "eof" give "reading: eof".
  if (e.kind != Kind::Other) return e;
  std::string t;
  t.reserve(step.size() + 2 + e.text.size());
  t.append(step).append(": ").append(e.text);
  e.text = std::move(t);
  return e;
}

std::string RelayError::to_string() const {
  switch (kind) {
    case Kind::Offline: return "the computer is offline";
    case Kind::Moved: return "the computer is connected to another relay (" + text + ")";
    case Kind::Unlocated: return "the relay cannot tell where the computer is";
    case Kind::Refused: return "the relay refused the credentials";
    case Kind::Unavailable: return "the relay is not available right now";
    case Kind::Connect: return std::string(relay::text(stage)) + " (" + text + ")";
    case Kind::TimedOut: return "timed out waiting for " + std::string(what);
    case Kind::NotAccepted:
      return "the computer did not accept this device (or the key is wrong)";
    case Kind::Unexpected: return "unexpected message from the relay: " + text;
    case Kind::Other: return text;
  }
  return text;
}

}  // namespace velbrook::relay
