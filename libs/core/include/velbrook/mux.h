// The stream multiplexer: many independent streams inside one secure
// session, with per-stream credit-based flow control.
//
// A pure state machine. It never touches a carrier, a clock or a thread:
// the owner (the session task natively, the page's link in the WebAssembly
// module) hands it every decrypted transport message with receive(), acts
// on the event it answers, and after every call drains poll_outgoing(),
// encrypting each frame into one transport message. One transport plaintext
// is exactly one frame:
//
//   offset 0, 4 bytes  stream id, big-endian (never 0)
//   offset 4, 1 byte   kind (OPEN, DATA, WINDOW, CLOSE, RESET)
//   offset 5, 0..60000 payload
//
// Side 0 (the handshake's initiator) opens odd ids 1, 3, 5, ...; side 1 opens
// even ids 2, 4, 6, .... Each stream starts with a window of 262144 bytes
// each way; the receiver grants consumed bytes back with WINDOW frames in
// steps of at least 8192 bytes (ack()).
//
//   mux::Mux m(0);
//   auto id = m.open(greeting);                 // queues OPEN
//   m.send(*id, bytes);                          // queues DATA, or NotWritable
//   while (auto f = m.poll_outgoing()) carry(*f);
//   auto ev = m.receive(std::move(plaintext));   // MuxEvent or a Violation
//   if (auto* d = std::get_if<mux::Data>(&*ev)) { use(d->bytes); m.ack(d->id, n); }
//
// Failures are values: open() and send() answer mux::Error for the caller;
// receive() answers a Violation when the peer broke the protocol, and the
// owner then ends the session with its text. A refused call changes nothing.
// Not thread-safe: one owner uses a Mux at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "velbrook/result.h"

namespace velbrook::mux {

inline constexpr std::size_t HEADER = 5;             // id + kind
inline constexpr std::size_t MAX_PAYLOAD = 60000;    // largest payload of one frame
inline constexpr std::size_t MAX_FRAME = HEADER + MAX_PAYLOAD;
inline constexpr std::uint64_t STREAM_WINDOW = 262144;  // in flight per stream, each way
inline constexpr std::uint64_t GRANT_THRESHOLD = 8192;  // consumed bytes before a WINDOW
inline constexpr std::size_t PEER_STREAM_LIMIT = 256;   // live streams the peer may open
inline constexpr std::size_t RESET_REASON_LIMIT = 200;  // bytes of a reason that are sent
inline constexpr std::uint32_t LAST_ID_SIDE0 = 4294967293u;
inline constexpr std::uint32_t LAST_ID_SIDE1 = 4294967292u;

enum class Kind : std::uint8_t { Open = 1, Data = 2, Window = 3, Close = 4, Reset = 5 };

// An owning byte buffer seen from an offset: a received payload keeps the
// whole frame it arrived in, so delivering it copies nothing.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> buffer, std::size_t offset = 0);

  const std::uint8_t* data() const { return buffer_.data() + offset_; }
  std::size_t size() const { return buffer_.size() - offset_; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size()}; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(data()), size()};
  }

  // The bytes as a vector of their own. Moving out of an rvalue reuses the
  // buffer (the frame header is shifted out), so only the payload is kept.
  std::vector<std::uint8_t> to_vector() &&;
  std::vector<std::uint8_t> to_vector() const&;

  // The whole underlying buffer and where the bytes start in it.
  const std::vector<std::uint8_t>& buffer() const { return buffer_; }
  std::size_t offset() const { return offset_; }

  friend bool operator==(const Bytes& a, const Bytes& b);

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t offset_ = 0;
};

// The flow state of one live stream.
struct Stream {
  std::uint64_t send_window = STREAM_WINDOW;  // bytes this side may still send
  std::uint64_t unacked_in = 0;    // received in DATA and not yet granted back
  std::uint64_t consumed = 0;      // reported used since the last grant decision
  std::uint64_t granted = 0;       // total of all grants received from the peer
  std::uint64_t largest_grant = 0; // largest single grant received from the peer
  bool blocked = false;            // a send was refused; the next WINDOW reports Writable
};

// The events one received frame can give.
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct Opened {
  std::uint32_t id;
  Bytes first;  // the stream's first data (may be empty)
  friend bool operator==(const Opened&, const Opened&) = default;
};
struct Data {
  std::uint32_t id;
  Bytes bytes;
  friend bool operator==(const Data&, const Data&) = default;
};
struct Writable {
  std::uint32_t id;
  friend bool operator==(const Writable&, const Writable&) = default;
};
struct Closed {
  std::uint32_t id;
  friend bool operator==(const Closed&, const Closed&) = default;
};
struct Reset {
  std::uint32_t id;
  std::string reason;  // UTF-8; invalid sequences replaced by U+FFFD
  friend bool operator==(const Reset&, const Reset&) = default;
};
using MuxEvent = std::variant<Nothing, Opened, Data, Writable, Closed, Reset>;

enum class ErrorKind : std::uint8_t { Violation, TooLarge, NoSuchStream, NotWritable, TooManyStreams };

// A failure of the multiplexer. text() is how it is shown:
//   Violation        "protocol violation: " + violation
//   TooLarge         "message larger than MAX_PAYLOAD"
//   NoSuchStream     "no such stream"
//   NotWritable      "stream is not writable yet"
//   TooManyStreams   "too many open streams"
struct Error {
  ErrorKind kind = ErrorKind::Violation;
  std::string violation;  // only for Violation: the short fixed text

  static Error protocol(std::string_view what) { return {ErrorKind::Violation, std::string(what)}; }
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// The bytes of one frame: 4 bytes of id (big-endian), the kind, the payload.
// One allocation; the payload is copied once.
std::vector<std::uint8_t> frame(std::uint32_t id, Kind kind, std::span<const std::uint8_t> payload);

// Replaces invalid UTF-8 sequences by U+FFFD (each maximal invalid subpart
// becomes one replacement character).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

class Mux {
 public:
  // side: 0 for the handshake's initiator, 1 for its responder (any value
  // other than 0 counts as 1).
  explicit Mux(std::uint8_t side);

  // Opens a stream of this side and queues OPEN with the first data (not
  // counted against the window). TooLarge over MAX_PAYLOAD bytes;
  // TooManyStreams once this side's ids are used up.
  Result<std::uint32_t, Error> open(std::span<const std::uint8_t> first);

  // Queues DATA, whole or not at all. TooLarge over MAX_PAYLOAD bytes,
  // NoSuchStream for an id that is not live, NotWritable (and the stream is
  // marked blocked, so the next WINDOW gives Writable) when the send window
  // is smaller than the data. Empty data queues an empty DATA frame.
  Result<void, Error> send(std::uint32_t id, std::span<const std::uint8_t> data);

  // Reports n bytes of the stream as used by the application; from 8192
  // gathered bytes on, grants them back with WINDOW (at most what was
  // received). Unknown ids are ignored.
  void ack(std::uint32_t id, std::uint64_t n);

  // Ends a live stream both ways and queues CLOSE, or RESET with the first
  // 200 bytes of the reason. Unknown ids do nothing at all.
  void close(std::uint32_t id);
  void reset(std::uint32_t id, std::string_view reason);

  // Forgets a live stream without telling the peer.
  void remove(std::uint32_t id);

  // Takes one received frame. The answer owns the frame's buffer: Opened and
  // Data see their payload inside it without a copy. A Violation leaves the
  // multiplexer as it was.
  Result<MuxEvent, Error> receive(std::vector<std::uint8_t> frame);

  // The oldest queued frame, or none. Frames leave in the order the calls
  // queued them, across all streams.
  std::optional<std::vector<std::uint8_t>> poll_outgoing();

  // The flow state of a live stream (granted and largest_grant feed the
  // stream's progress), or null.
  const Stream* stream(std::uint32_t id) const;

  std::uint8_t side() const { return side_; }
  std::size_t live_streams() const { return streams_.size(); }
  std::size_t peer_streams() const { return peer_streams_; }
  std::size_t queued() const { return out_.size(); }

 private:
  friend struct MuxProbe;  // tests reach the id counter through it

  bool peer_opened(std::uint32_t id) const { return (id & 1u) == side_; }
  void queue(std::uint32_t id, Kind kind, std::span<const std::uint8_t> payload);

  std::deque<std::vector<std::uint8_t>> out_;
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::size_t peer_streams_ = 0;
  std::uint64_t next_id_;  // wide, so stepping past the last id cannot wrap
  std::uint8_t side_;
};

}  // namespace velbrook::mux
