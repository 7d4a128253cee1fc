// The module's own layer over the core: the links it holds for the page, the
// table of handles that names them, and the way results and failures cross
// to the glue (velbrook_wasm_bg.js).
//
// Calling convention. Every export that can fail answers a status, 0 for
// success and 1 for a failure, and publishes what it gives back in one
// result record whose address vb_result() answers:
//
//   u32 value    a number: a handle's slot, a stream id, a flag, an event kind
//   u32 value2   a second number: a handle's generation, an event's stream id
//   u32 count    how many byte strings follow
//   u32 ptr, len the byte strings, at most kMaxParts of them
//
// On failure part 0 is the error text (UTF-8). The record and its parts stay
// valid until the next call into the module. An export publishes only after
// its last call out to the glue, so a call that the glue makes from within
// an import (into another link) cannot disturb what the outer call answers.
//
// Inputs are regions that the glue allocates with vb_alloc, fills, and
// releases with vb_free after the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/mux.h"
#include "velbrook/noise.h"

namespace velbrook::wasm {

inline constexpr std::size_t kMaxParts = 6;

// Texts of the handle table itself.
inline constexpr std::string_view kFreed = "the link has been freed";
inline constexpr std::string_view kBusy = "the link is already in a call";

// Event kinds of link_receive, in the order of the page's table.
enum class EventKind : std::uint32_t { None = 0, Opened, Data, Writable, Closed, Reset };

// One secure session: the handshake until it is over, then the transport
// channel, and the multiplexer, which exists from the start so that streams
// may be opened before the answer arrives (their frames wait in it).
struct Session {
  explicit Session(std::uint8_t side) : mux(side) {}

  std::optional<noise::Initiator> initiator;  // until finish
  std::optional<noise::Channel> channel;      // once the handshake is done
  std::vector<std::uint8_t> hello;            // the initiator's first message
  bool handshake_over = false;
  mux::Mux mux;
};

// One byte string of a result: an owned buffer seen from an offset, so that
// a received payload is handed on inside the frame it arrived in.
struct Part {
  std::vector<std::uint8_t> buffer;
  std::size_t offset = 0;
};

// What one export gives back, gathered locally and published at its end.
struct Answer {
  std::uint32_t value = 0;
  std::uint32_t value2 = 0;
  std::vector<Part> parts;

  Answer& bytes(std::vector<std::uint8_t> b, std::size_t offset = 0) {
    parts.push_back(Part{std::move(b), offset});
    return *this;
  }
  Answer& text(std::string_view t) { return bytes({t.begin(), t.end()}); }
};

// Publishes an answer: status 0.
int succeed(Answer a);
// Publishes a failure with its text: status 1.
int refuse(std::string_view text);

// The table of live sessions. A handle is a slot and that slot's
// generation; freeing a session moves its slot to the next generation, so a
// freed handle never names the session that later takes the slot. A slot
// whose generation would wrap is retired instead.
class Table {
 public:
  struct Handle {
    std::uint32_t slot;
    std::uint32_t generation;
  };

  Handle add(std::unique_ptr<Session> s);

  // The session of a live handle, now marked busy; null with the failure
  // text when the handle is freed or the session is already in a call.
  Session* enter(std::uint32_t slot, std::uint32_t generation, std::string_view& why);
  // Ends the call that enter began; a session freed during it goes now.
  void leave(std::uint32_t slot);

  // Frees a live handle; any other handle is left alone. A session that is
  // in a call is released when that call ends.
  void free(std::uint32_t slot, std::uint32_t generation);

 private:
  struct Slot {
    std::unique_ptr<Session> session;
    std::uint32_t generation = 1;
    bool busy = false;
    bool doomed = false;
  };
  void release(std::uint32_t slot);

  std::deque<Slot> slots_;  // a deque: entries stay put while it grows
  std::vector<std::uint32_t> spare_;
};

Table& table();

// Runs body on the session of a handle, between enter and leave; refuses
// with the table's text when the handle cannot be entered.
template <class Body>
int with_session(std::uint32_t slot, std::uint32_t generation, Body&& body) {
  std::string_view why;
  Session* s = table().enter(slot, generation, why);
  if (!s) return refuse(why);
  int status = body(*s);
  table().leave(slot);
  return status;
}

inline std::string_view text_of(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}
inline std::span<const std::uint8_t> bytes_of(const std::uint8_t* p, std::size_t n) {
  return {p, n};
}

}  // namespace velbrook::wasm
