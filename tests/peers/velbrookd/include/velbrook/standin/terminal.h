// Terminal streams on real pseudo-terminals. A stream opened with
// {"kind":"term","term":ID,"cols":C,"rows":R,"sizes":B,"readonly":B} runs
// the terminal's program (its "command" in the terminal list, else the
// user's shell) on a new pseudo-terminal of that size for as long as the
// stream lasts, and ends it by its id when the stream goes.
//
// Messages to the client: 0 + bytes (the whole screen, only the first, empty
// here: the program starts with a clean screen), 1 + output, 2 + JSON
// {"cols","rows","mine"} when "sizes" was asked for. From the client:
// 0 + input, 1 + JSON {"cols","rows","take"}, 2 + pasted text. A read-only
// client's input, pastes and sizes are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velbrook/json/value.h"
#include "velbrook/net/session.h"
#include "velbrook/result.h"
#include "velbrook/rt/rt.h"

namespace velbrook::standin {

struct TermRequest {
  std::string term;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool sizes = false;
  bool readonly = false;
};

// The greeting's fields; sizes outside 1 to 1000 are refused.
Result<TermRequest, std::string> read_term_greeting(const json::Value& greeting);

// The program of a terminal: its entry's "command" (an array of texts), or
// SHELL (else /bin/sh) when it has none.
std::vector<std::string> term_command(const json::Value& entry);

// Serves one terminal stream until the stream or the program ends.
rt::Awaitable<void> serve_terminal(net::SessionStream stream, TermRequest request,
                                   std::vector<std::string> command);

}  // namespace velbrook::standin
