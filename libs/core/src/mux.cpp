/*
 * Carries many streams over one connection by turning calls into frames and received frames into
 * events; it does no input or output itself. Calls append their frames to out_, which the caller
 * drains with poll_outgoing, also after receive, since that can queue a Reset. Flow control ties
 * the methods together: send spends a window that the peer's WINDOW frames refill, and receive
 * counts DATA bytes as unacknowledged until ack gives them back. Limits are checked before
 * anything is counted, so a refused call or frame leaves the stream table and the windows as they
 * were.
 */
#include "velbrook/mux.h"

#include <algorithm>
#include <cstring>

namespace velbrook::mux {
namespace {

constexpr std::string_view kShortFrame = "short frame";
constexpr std::string_view kOversizedFrame = "oversized frame";
constexpr std::string_view kNotItsOwn = "peer opened a stream id that is not its own";
constexpr std::string_view kOpenedTwice = "stream opened twice";
constexpr std::string_view kWindowExceeded = "peer exceeded the flow-control window";
constexpr std::string_view kBadWindow = "bad WINDOW frame";
constexpr std::string_view kOvergrant = "WINDOW grants more than was consumed";
constexpr std::string_view kUnknownKind = "unknown frame type";
constexpr std::string_view kTooManyStreams = "too many streams";

Error error(ErrorKind k) { return Error{k, {}}; }

std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Expects a valid code point and rejects nothing; the range checks in utf8_lossy keep surrogates
// and values above U+10FFFF away. U+20AC takes the three-byte branch: 0xe0|2, 0x80|2, 0x80|0x2c,
// which is e2 82 ac.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

}  // namespace

// Keeps the whole frame and skips its header by offset, so receive need not copy the payload. The
// clamp reads the member buffer_, as the parameter has been moved from; buffer_ must therefore be
// initialized before offset_.
Bytes::Bytes(std::vector<std::uint8_t> buffer, std::size_t offset)
    : buffer_(std::move(buffer)), offset_(std::min(offset, buffer_.size())) {}

std::vector<std::uint8_t> Bytes::to_vector() && {
  std::vector<std::uint8_t> v = std::move(buffer_);
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(offset_));
  // Buffer and offset are reset together, so that the offset of the emptied object does not point
  // past its end.
  buffer_.clear();
  offset_ = 0;
  return v;
}

std::vector<std::uint8_t> Bytes::to_vector() const& { return {begin(), end()}; }

bool operator==(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string Error::text() const {
  switch (kind) {
    case ErrorKind::Violation: return "protocol violation: " + violation;
    case ErrorKind::TooLarge: return "message larger than MAX_PAYLOAD";
    case ErrorKind::NoSuchStream: return "no such stream";
    case ErrorKind::NotWritable: return "stream is not writable yet";
    case ErrorKind::TooManyStreams: return "too many open streams";
  }
  return "protocol violation: " + violation;
}

// Lays out the id in four big-endian bytes, then the kind, then the payload: id 258 starts with 00
// 00 01 02. The payload length is not checked here; callers have to keep it within the limit.
std::vector<std::uint8_t> frame(std::uint32_t id, Kind kind, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> f;
  f.reserve(HEADER + payload.size());
  f.resize(HEADER);
  f[0] = static_cast<std::uint8_t>(id >> 24);
  f[1] = static_cast<std::uint8_t>(id >> 16);
  f[2] = static_cast<std::uint8_t>(id >> 8);
  f[3] = static_cast<std::uint8_t>(id);
  f[4] = static_cast<std::uint8_t>(kind);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The decoder of the WHATWG Encoding standard: a sequence that cannot be
// completed yields one U+FFFD and the offending byte is looked at afresh.
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::uint32_t cp = 0;
  int needed = 0, seen = 0;
  std::uint8_t lower = 0x80, upper = 0xbf;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t b = bytes[i];
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xc2 && b <= 0xdf) {
        needed = 1;
        cp = b & 0x1fu;
      } else if (b >= 0xe0 && b <= 0xef) {
        // The first continuation byte has a narrower range after some lead bytes: e0 and f0
        // exclude overlong forms, ed excludes surrogates, f4 excludes values above U+10FFFF. So ed
        // a0 80 is not accepted as U+D800.
        if (b == 0xe0) lower = 0xa0;
        if (b == 0xed) upper = 0x9f;
        needed = 2;
        cp = b & 0x0fu;
      } else if (b >= 0xf0 && b <= 0xf4) {
        if (b == 0xf0) lower = 0x90;
        if (b == 0xf4) upper = 0x8f;
        needed = 3;
        cp = b & 0x07u;
      } else {
        out.append(kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // Not a continuation here: the partial sequence is one replacement,
      // and this byte starts over (i is not advanced).
      needed = seen = 0;
      cp = 0;
      lower = 0x80;
      upper = 0xbf;
      out.append(kReplacement);
      continue;
    }
    ++i;
    // The narrowed range holds for one byte only; later continuation bytes may again be anything
    // from 80 to bf.
    lower = 0x80;
    upper = 0xbf;
    cp = (cp << 6) | (b & 0x3fu);
    if (++seen == needed) {
      append_utf8(out, cp);
      needed = seen = 0;
      cp = 0;
    }
  }
  // Input that ends inside a character gives one replacement for the whole partial sequence: a
  // final e2 82 becomes a single U+FFFD.
  if (needed != 0) out.append(kReplacement);
  return out;
}

Mux::Mux(std::uint8_t side) : next_id_(side == 0 ? 1 : 2), side_(side == 0 ? 0 : 1) {}

void Mux::queue(std::uint32_t id, Kind kind, std::span<const std::uint8_t> payload) {
  out_.push_back(frame(id, kind, payload));
}

Result<std::uint32_t, Error> Mux::open(std::span<const std::uint8_t> first) {
  // The opening payload is limited in size but not charged to the send window; receive likewise
  // leaves it out of unacked_in, and both ends must agree on this.
  if (first.size() > MAX_PAYLOAD) return fail(error(ErrorKind::TooLarge));
  if (next_id_ > LAST_ID_SIDE0) return fail(error(ErrorKind::TooManyStreams));
  const auto id = static_cast<std::uint32_t>(next_id_);
  // Steps of two keep the sides apart: side 0 uses 1, 3, 5 and side 1 uses 2, 4, 6. Ids of closed
  // streams are not handed out again.
  next_id_ += 2;
  streams_[id] = Stream{};
  queue(id, Kind::Open, first);
  return id;
}

Result<void, Error> Mux::send(std::uint32_t id, std::span<const std::uint8_t> data) {
  if (data.size() > MAX_PAYLOAD) return fail(error(ErrorKind::TooLarge));
  auto it = streams_.find(id);
  if (it == streams_.end()) return fail(error(ErrorKind::NoSuchStream));
  Stream& s = it->second;
  if (s.send_window < data.size()) {
    // Nothing is sent in part. The flag makes the next WINDOW frame for this stream produce a
    // Writable event; without it the caller would get no signal to retry.
    s.blocked = true;
    return fail(error(ErrorKind::NotWritable));
  }
  s.send_window -= data.size();
  queue(id, Kind::Data, data);
  return {};
}

void Mux::ack(std::uint32_t id, std::uint64_t n) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  // Saturate: a wild count must not wrap round to a small one.
  s.consumed = n > UINT64_MAX - s.consumed ? UINT64_MAX : s.consumed + n;
  if (s.consumed < GRANT_THRESHOLD) return;
  // The grant never exceeds what the peer has sent and not yet got back, or the peer would fail
  // with kOvergrant. If the threshold were 100, acks of 60 and 50 would send nothing and then one
  // grant of 110, given that much unacknowledged data; any excess is dropped.
  const std::uint64_t grant = std::min(s.consumed, s.unacked_in);
  const bool had_unacked = s.unacked_in != 0;
  s.consumed = 0;
  s.unacked_in -= grant;
  if (!had_unacked) return;
  const auto g = static_cast<std::uint32_t>(grant);  // grant <= STREAM_WINDOW
  const std::uint8_t payload[4] = {static_cast<std::uint8_t>(g >> 24),
                                   static_cast<std::uint8_t>(g >> 16),
                                   static_cast<std::uint8_t>(g >> 8),
                                   static_cast<std::uint8_t>(g)};
  queue(id, Kind::Window, payload);
}

void Mux::remove(std::uint32_t id) {
  // Returning early for an unknown id keeps peer_streams_ from being lowered twice for one stream.
  // The count must match the increment in receive, which happens only for streams the peer opened.
  if (streams_.erase(id) == 0) return;
  if (peer_opened(id)) --peer_streams_;
}

void Mux::close(std::uint32_t id) {
  if (!streams_.contains(id)) return;
  remove(id);
  queue(id, Kind::Close, {});
}

void Mux::reset(std::uint32_t id, std::string_view reason) {
  if (!streams_.contains(id)) return;
  remove(id);
  // The cut counts bytes and may split a character; utf8_lossy on the receiving end turns such a
  // remainder into U+FFFD.
  const auto n = std::min(reason.size(), RESET_REASON_LIMIT);
  queue(id, Kind::Reset, {reinterpret_cast<const std::uint8_t*>(reason.data()), n});
}

Result<MuxEvent, Error> Mux::receive(std::vector<std::uint8_t> f) {
  if (f.size() < HEADER) return fail(Error::protocol(kShortFrame));
  if (f.size() > MAX_FRAME) return fail(Error::protocol(kOversizedFrame));
  const std::uint32_t id = read_u32(f.data());
  const std::uint8_t kind = f[4];
  const std::size_t len = f.size() - HEADER;

  if (kind == static_cast<std::uint8_t>(Kind::Open)) {
    if (id == 0 || !peer_opened(id)) return fail(Error::protocol(kNotItsOwn));
    if (streams_.contains(id)) return fail(Error::protocol(kOpenedTwice));
    if (peer_streams_ >= PEER_STREAM_LIMIT) {
      // Going over the limit refuses this one stream and is not a protocol error. The id is not
      // recorded, so later frames for it are ignored below.
      queue(id, Kind::Reset,
            {reinterpret_cast<const std::uint8_t*>(kTooManyStreams.data()), kTooManyStreams.size()});
      return MuxEvent{Nothing{}};
    }
    ++peer_streams_;
    streams_[id] = Stream{};
    return MuxEvent{Opened{id, Bytes(std::move(f), HEADER)}};
  }

  auto it = streams_.find(id);
  // The peer may have sent frames before it learned that the stream was closed, so an unknown id
  // is no error. This comes before the kind and length checks, which therefore apply to live
  // streams only.
  if (it == streams_.end()) return MuxEvent{Nothing{}};
  Stream& s = it->second;

  switch (kind) {
    case static_cast<std::uint8_t>(Kind::Data):
      if (s.unacked_in + len > STREAM_WINDOW) return fail(Error::protocol(kWindowExceeded));
      s.unacked_in += len;
      return MuxEvent{Data{id, Bytes(std::move(f), HEADER)}};
    case static_cast<std::uint8_t>(Kind::Window): {
      if (len != 4) return fail(Error::protocol(kBadWindow));
      const std::uint64_t g = read_u32(f.data() + HEADER);
      // The sum is formed in 64 bits and cannot wrap, as the grant has at most 32.
      if (s.send_window + g > STREAM_WINDOW) return fail(Error::protocol(kOvergrant));
      s.send_window += g;
      s.granted += g;
      s.largest_grant = std::max(s.largest_grant, g);
      if (!s.blocked) return MuxEvent{Nothing{}};
      s.blocked = false;
      // Reported once per refused send and after a grant of whatever size, so the retried data may
      // still not fit and be refused again.
      return MuxEvent{Writable{id}};
    }
    case static_cast<std::uint8_t>(Kind::Close):
      remove(id);
      return MuxEvent{Closed{id}};
    case static_cast<std::uint8_t>(Kind::Reset): {
      std::string reason = utf8_lossy({f.data() + HEADER, len});
      remove(id);
      return MuxEvent{Reset{id, std::move(reason)}};
    }
    default:
      return fail(Error::protocol(kUnknownKind));
  }
}

std::optional<std::vector<std::uint8_t>> Mux::poll_outgoing() {
  if (out_.empty()) return std::nullopt;
  std::vector<std::uint8_t> f = std::move(out_.front());
  out_.pop_front();
  return f;
}

const Stream* Mux::stream(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

}  // namespace velbrook::mux
