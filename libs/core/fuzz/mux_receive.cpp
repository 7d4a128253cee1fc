// Feeds arbitrary frames to a multiplexer and checks its promises hold:
// nothing crashes, a refused frame changes nothing, the windows stay within
// their bounds, and every queued frame is well formed.
//
// Input: the first byte picks the side; the rest is a list of records, each
// a one-byte tag and a two-byte big-endian length followed by that many
// bytes. A tag with the low bit clear is one received frame; otherwise the
// bytes drive a local call (open, send, ack, close, reset) so that the
// received frames meet live streams with spent and granted windows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "velbrook/mux.h"

namespace {

using velbrook::mux::Mux;
namespace mux = velbrook::mux;

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint32_t id_from(const std::uint8_t* p, std::size_t n) {
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < n && i < 4; ++i) id = (id << 8) | p[i];
  return id;
}

void check_streams(const Mux& m, std::uint32_t id) {
  if (const mux::Stream* s = m.stream(id)) {
    check(s->send_window <= mux::STREAM_WINDOW);
    check(s->unacked_in <= mux::STREAM_WINDOW);
    check(s->largest_grant <= s->granted);
  }
}

void local_call(Mux& m, std::uint8_t tag, const std::uint8_t* p, std::size_t n) {
  const std::uint32_t id = n >= 4 ? id_from(p, 4) : static_cast<std::uint32_t>(m.side() + 1);
  const std::uint8_t* rest = n >= 4 ? p + 4 : p;
  const std::size_t rest_n = n >= 4 ? n - 4 : n;
  switch ((tag >> 1) % 5) {
    case 0: {
      auto r = m.open({p, n});
      if (r.has_value()) check(n <= mux::MAX_PAYLOAD && m.stream(*r) != nullptr);
      break;
    }
    case 1: {
      // Lengths past the buffer are sent as repeated bytes, to reach the window.
      std::vector<std::uint8_t> data(rest, rest + rest_n);
      if (rest_n > 0) data.resize(std::size_t{rest[0]} * 512, rest[0]);
      auto r = m.send(id, data);
      if (r.has_value()) check(data.size() <= mux::MAX_PAYLOAD);
      break;
    }
    case 2:
      m.ack(id, rest_n >= 1 ? std::uint64_t{rest[0]} << (rest_n >= 2 ? rest[1] % 64 : 8) : 0);
      break;
    case 3:
      m.close(id);
      break;
    default:
      m.reset(id, {reinterpret_cast<const char*>(rest), rest_n});
      break;
  }
  check_streams(m, id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Mux m(data[0] & 1);
  std::size_t i = 1;
  while (i + 3 <= size) {
    const std::uint8_t tag = data[i];
    std::size_t n = (std::size_t{data[i + 1]} << 8) | data[i + 2];
    i += 3;
    if (n > size - i) n = size - i;
    const std::uint8_t* p = data + i;
    i += n;
    if (tag & 1) {
      local_call(m, tag, p, n);
    } else {
      // Big frames: a short record stands for a frame of up to 64 KiB.
      std::vector<std::uint8_t> frame(p, p + n);
      if ((tag & 0x80) && n >= 5) frame.resize(5 + static_cast<std::size_t>(tag & 0x7f) * 512 + n, tag);
      const std::size_t live = m.live_streams(), queued = m.queued(), peers = m.peer_streams();
      const std::uint32_t id = frame.size() >= 4 ? id_from(frame.data(), 4) : 0;
      const mux::Stream* before_p = m.stream(id);
      const mux::Stream before = before_p ? *before_p : mux::Stream{};
      auto r = m.receive(std::move(frame));
      if (!r.has_value()) {
        check(r.error().kind == mux::ErrorKind::Violation);
        check(!r.error().text().empty());
        check(m.live_streams() == live && m.queued() == queued && m.peer_streams() == peers);
        if (const mux::Stream* after = m.stream(id)) {
          check(after->send_window == before.send_window && after->unacked_in == before.unacked_in &&
                after->granted == before.granted && after->blocked == before.blocked);
        }
      }
      check(m.peer_streams() <= mux::PEER_STREAM_LIMIT);
      check_streams(m, id);
    }
  }
  while (auto f = m.poll_outgoing()) {
    check(f->size() >= mux::HEADER && f->size() <= mux::MAX_FRAME);
    const std::uint32_t id = id_from(f->data(), 4);
    check(id != 0);
    const std::uint8_t kind = (*f)[4];
    check(kind >= 1 && kind <= 5);
    if (kind == 3) check(f->size() == 9);
    if (kind == 5) check(f->size() <= mux::HEADER + mux::RESET_REASON_LIMIT);
  }
  return 0;
}
