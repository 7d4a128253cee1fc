// The test knobs of the stand-in service, read from <home>/standin.json at
// every start (under "start" and "run" alike, since an installer starts the
// program and a test cannot pass it arguments).
//
//   {"version":"0.1.3",                  the version it reports
//    "local":"unknown op"|"garbled",     how it answers "local" (default: its status)
//    "start_fails_with":"no config",     logged, then the start fails
//    "never_listens":true,               starts, but never opens attach.sock
//    "handshake":"close"|"silent"|"refuse"|"garbage",
//    "connected":true, "relay_error":"", how its relay link is shown
//    "terms":[...],                      the terminal list "list" answers
//    "grant":"<hex>",                    a handshake payload that lets any
//                                        device in through the relay
//    "relay_anywhere":true,              attach to relays beyond loopback too
//    "relay_ca":"/path/ca.pem",          one more CA to trust for wss relays
//    "direct_bind":"0.0.0.0"}            the direct path's UDP address (default
//                                        127.0.0.1: loopback candidates only)
//
// A missing file gives the defaults; a file that does not read is an error,
// so that a mistyped knob fails the start instead of being ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/json/value.h"
#include "velbrook/result.h"
#include "velbrook/service/paths.h"

namespace velbrook::standin {

enum class LocalAnswer : std::uint8_t {
  status,      // the service's status
  unknown_op,  // an older service: "unknown op"
  garbled,     // a status that does not read as one
};

enum class Handshake : std::uint8_t {
  answer,   // the ordinary responder
  close,    // ends its side of the connection before anything is read
  silent,   // reads the hello and never answers
  refuse,   // refuses the initiator: no answer, the connection closes
  garbage,  // answers with a frame that completes no handshake
};

struct Knobs {
  std::string version = VELBROOK_VERSION;
  LocalAnswer local = LocalAnswer::status;
  std::string start_fails_with;
  bool never_listens = false;
  Handshake handshake = Handshake::answer;
  bool connected = false;
  std::string relay_error;
  json::Array terms;
  std::vector<std::uint8_t> grant;  // a secret: never logged
  bool relay_anywhere = false;
  std::string relay_ca;  // a PEM file; empty: the system's trust store only
  std::string direct_bind = "127.0.0.1";

  bool operator==(const Knobs&) const = default;
};

// From the file's text; the error names the key that is wrong.
Result<Knobs, std::string> parse_knobs(std::string_view text);
// From <home>/standin.json; a missing file gives the defaults.
Result<Knobs, std::string> load_knobs(const service::Paths& paths);

}  // namespace velbrook::standin
