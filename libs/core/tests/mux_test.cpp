/*
 * Exercises a stream multiplexer as a pure state machine: calls and received frames go in, and
 * events, errors and queued frames come out, with no socket involved. Most tests build frames by
 * hand, feed them to receive, and then compare the returned event, the stream counters and the
 * drained queue. Flow control is the thread through the middle tests: send spends a window, ack
 * gathers consumed bytes into WINDOW frames, and receiving one refills the sender. The last test
 * joins two multiplexers and checks the same rules under random interleaving.
 */
#include "velbrook/mux.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace velbrook::mux {

// Reaches the id counter, so that running out of ids needs no two thousand
// million opens.
struct MuxProbe {
  // The counter is 64 bits wide although ids are 32, so it can stand past the last id instead of
  // wrapping to a used one.
  static void set_next_id(Mux& m, std::uint64_t id) { m.next_id_ = id; }
};

namespace {

using B = std::vector<std::uint8_t>;

B bytes_of(std::string_view s) { return B(s.begin(), s.end()); }
B filled(std::size_t n, std::uint8_t v = 0x5a) { return B(n, v); }
// Most significant byte first, written out here so that expected frames do not depend on the code
// under test: 8192 becomes 0, 0, 0x20, 0.
B u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
// The kind is a plain byte and no size is checked, so tests can also build frames that frame() has
// no enumerator for or that are too long.
B raw(std::uint32_t id, std::uint8_t kind, const B& payload = {}) {
  B f = u32(id);
  f.push_back(kind);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
B window_frame(std::uint32_t id, std::uint32_t grant) { return raw(id, 3, u32(grant)); }

// Takes frames until the queue is empty. Tests also call it just to discard set-up frames, so that
// a later queued() or comparison sees only what the step under test produced.
std::vector<B> drain(Mux& m) {
  std::vector<B> out;
  while (auto f = m.poll_outgoing()) out.push_back(std::move(*f));
  return out;
}

// A multiplexer of side 1 with the given peer streams (odd ids) opened.
Mux responder_with(std::initializer_list<std::uint32_t> peer_ids) {
  Mux m(1);
  for (auto id : peer_ids) {
    auto ev = m.receive(raw(id, 1));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // must return a Mux.
    EXPECT_TRUE(ev.has_value());
  }
  drain(m);
  return m;
}

// Gives a fixed text when there is an event, so a comparison with an expected error fails cleanly
// instead of reading an error that is not there.
std::string text_of(const Result<MuxEvent, Error>& r) {
  return r.has_value() ? std::string("(an event)") : r.error().text();
}

// The ids are chosen so that a swapped byte order shows: 256 must come out as 0, 0, 1, 0. The
// payload follows the five header bytes with no length field, so its size is known only from the
// frame's size.
TEST(MuxFrame, LayoutIsBigEndianIdThenKindThenPayload) {
  struct Case {
    std::uint32_t id;
    Kind kind;
    B payload;
    B want;
  };
  const Case cases[] = {
      {1, Kind::Open, {}, {0, 0, 0, 1, 1}},
      {0x01020304, Kind::Data, {0xaa, 0xbb}, {1, 2, 3, 4, 2, 0xaa, 0xbb}},
      {0xfffffffe, Kind::Window, u32(8192), {0xff, 0xff, 0xff, 0xfe, 3, 0, 0, 0x20, 0}},
      {7, Kind::Close, {}, {0, 0, 0, 7, 4}},
      {256, Kind::Reset, bytes_of("no"), {0, 0, 1, 0, 5, 'n', 'o'}},
  };
  for (const auto& c : cases) EXPECT_EQ(frame(c.id, c.kind, c.payload), c.want) << c.id;
}

// Only a protocol violation carries its own detail after the prefix; the other kinds have one
// fixed text.
TEST(MuxErrors, EveryKindHasItsText) {
  struct Case {
    Error e;
    const char* text;
  };
  const Case cases[] = {
      {Error::protocol("short frame"), "protocol violation: short frame"},
      {{ErrorKind::TooLarge, {}}, "message larger than MAX_PAYLOAD"},
      {{ErrorKind::NoSuchStream, {}}, "no such stream"},
      {{ErrorKind::NotWritable, {}}, "stream is not writable yet"},
      {{ErrorKind::TooManyStreams, {}}, "too many open streams"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
}

// Side 0 takes odd ids and side 1 even ones, each in steps of two, so both can open at once
// without agreeing on ids first.
TEST(MuxIds, EachSideOpensItsOwnParity) {
  Mux a(0), b(1);
  for (std::uint32_t want : {1u, 3u, 5u}) EXPECT_EQ(a.open({}).value(), want);
  for (std::uint32_t want : {2u, 4u, 6u}) EXPECT_EQ(b.open({}).value(), want);
}

// Side 0 starts at 4294967291, so two opens give ...291 and ...293 and the third is refused. The
// last id handed out is therefore 4294967293, although 4294967295 is odd too.
TEST(MuxIds, IdsRunOutAtTheLastOfEachSide) {
  struct Case {
    std::uint8_t side;
    std::uint64_t next;
    std::uint32_t last;
  };
  for (const Case& c : {Case{0, 4294967291u, 4294967293u}, Case{1, 4294967290u, 4294967292u}}) {
    Mux m(c.side);
    MuxProbe::set_next_id(m, c.next);
    EXPECT_EQ(m.open({}).value(), c.last - 2);
    EXPECT_EQ(m.open({}).value(), c.last);
    auto r = m.open({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "too many open streams");
    EXPECT_EQ(m.live_streams(), 2u);
    EXPECT_EQ(drain(m).size(), 2u);  // the refused open queued nothing
    // Still refused: the counter never wraps round to reuse id 1 or 2.
    EXPECT_FALSE(m.open({}).has_value());
  }
}

// Id 0 is refused on both sides, even on side 0, where the peer's ids are the even ones. The
// highest 32-bit ids are accepted from a peer, although open() stops short of them.
TEST(MuxIds, ReceivedOpenMustHaveThePeersParity) {
  struct Case {
    std::uint8_t side;
    std::uint32_t id;
    bool ok;
  };
  const Case cases[] = {
      {1, 1, true},           {1, 2, false},          {1, 0, false},
      {1, 4294967295u, true}, {0, 2, true},           {0, 1, false},
      {0, 0, false},          {0, 4294967294u, true},
  };
  for (const auto& c : cases) {
    Mux m(c.side);
    auto r = m.receive(raw(c.id, 1));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.id;
      EXPECT_EQ(std::get<Opened>(*r).id, c.id);
    } else {
      EXPECT_EQ(text_of(r), "protocol violation: peer opened a stream id that is not its own")
          << int(c.side) << " " << c.id;
      EXPECT_EQ(m.live_streams(), 0u);
    }
  }
}

// Each kind of frame made on one side, and what the other side makes of it.
TEST(MuxRoundTrip, EveryKindArrivesAsItsEvent) {
  Mux a(0), b(1);
  const B hello = bytes_of("hello");
  const std::uint32_t id = a.open(hello).value();
  ASSERT_EQ(id, 1u);
  auto frames = drain(a);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], raw(1, 1, hello));
  auto ev = b.receive(frames[0]);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(*ev, MuxEvent(Opened{1, Bytes(hello)}));

  // DATA both ways, including an empty one.
  for (const B& payload : {bytes_of("abc"), B{}, filled(MAX_PAYLOAD)}) {
    ASSERT_TRUE(a.send(id, payload).has_value());
    ev = b.receive(*a.poll_outgoing());
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(*ev, MuxEvent(Data{1, Bytes(payload)}));
    ASSERT_TRUE(b.send(id, payload).has_value());
    ev = a.receive(*b.poll_outgoing());
    EXPECT_EQ(*ev, MuxEvent(Data{1, Bytes(payload)}));
  }

  // WINDOW: b grants back what it consumed; a's window grows back.
  const std::uint64_t before = a.stream(id)->send_window;
  // All 60003 bytes are acknowledged in one call. That is past the 8192 at which a grant is sent,
  // so a single WINDOW frame is queued at once.
  b.ack(id, 60003);
  auto w = b.poll_outgoing();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, window_frame(1, 60003));
  ev = a.receive(*w);
  EXPECT_EQ(*ev, MuxEvent(Nothing{}));
  EXPECT_EQ(a.stream(id)->send_window, before + 60003);
  // The total of all grants and the largest single grant are kept apart; after one WINDOW they are
  // equal.
  EXPECT_EQ(a.stream(id)->granted, 60003u);
  EXPECT_EQ(a.stream(id)->largest_grant, 60003u);

  // RESET with a reason, on a second stream.
  const std::uint32_t id2 = a.open({}).value();
  b.receive(*a.poll_outgoing());
  a.reset(id2, "gone away");
  auto r = a.poll_outgoing();
  EXPECT_EQ(*r, raw(id2, 5, bytes_of("gone away")));
  EXPECT_EQ(*b.receive(*r), MuxEvent(Reset{id2, "gone away"}));

  // CLOSE.
  b.close(id);
  auto c = b.poll_outgoing();
  EXPECT_EQ(*c, raw(1, 4));
  EXPECT_EQ(*a.receive(*c), MuxEvent(Closed{1}));
  EXPECT_EQ(a.live_streams(), 0u);
  EXPECT_EQ(b.live_streams(), 0u);
  EXPECT_EQ(b.peer_streams(), 0u);
}

// Checks by address that receive does not copy the payload: the event holds the very buffer that
// was passed in, and its view starts just after the header.
TEST(MuxReceive, DeliveredPayloadStaysInTheReceivedBuffer) {
  Mux a = responder_with({1});
  B f = raw(1, 2, filled(1000));
  // The address must be taken before the move, since f no longer owns the buffer afterwards.
  const std::uint8_t* base = f.data();
  auto ev = a.receive(std::move(f));
  const auto& d = std::get<Data>(*ev);
  EXPECT_EQ(d.bytes.buffer().data(), base);
  EXPECT_EQ(d.bytes.data(), base + HEADER);
  EXPECT_EQ(d.bytes.size(), 1000u);
  // Converts a copy, which leaves the event's own bytes as they were; the last line of the test
  // converts by moving out of the event instead.
  B v = Bytes(std::get<Data>(*ev).bytes).to_vector();
  EXPECT_EQ(v, filled(1000));
  auto ev2 = a.receive(raw(1, 2, bytes_of("xyz")));
  EXPECT_EQ(std::move(std::get<Data>(*ev2).bytes).to_vector(), bytes_of("xyz"));
}

// A refused frame must leave streams, counters and queue as they were. Most size cases sit one
// past their limit: 145 bytes where 144 are left, and a grant of 1001 where 1000 were sent.
// Opening id 2, which is live here, gives the same text as opening the unused id 4, so parity is
// judged before duplication.
TEST(MuxViolations, EachHasItsTextAndChangesNothing) {
  struct Case {
    const char* name;
    B frame;
    const char* text;
  };
  // Side 1 with peer stream 1 live, its window nearly full, own stream 2 live.
  const Case cases[] = {
      {"empty", {}, "short frame"},
      {"four bytes", {0, 0, 0, 1}, "short frame"},
      {"one over the largest frame", raw(1, 2, filled(MAX_PAYLOAD + 1)), "oversized frame"},
      {"open of id 0", raw(0, 1), "peer opened a stream id that is not its own"},
      {"open of an own id", raw(4, 1), "peer opened a stream id that is not its own"},
      {"open of a live stream", raw(1, 1), "stream opened twice"},
      {"open of a live own stream", raw(2, 1), "peer opened a stream id that is not its own"},
      {"data past the window", raw(1, 2, filled(145)), "peer exceeded the flow-control window"},
      {"window of 3 bytes", raw(2, 3, {0, 0, 1}), "bad WINDOW frame"},
      {"window of 5 bytes", raw(2, 3, {0, 0, 0, 1, 0}), "bad WINDOW frame"},
      {"empty window", raw(2, 3), "bad WINDOW frame"},
      {"grant past the window", window_frame(2, 1001), "WINDOW grants more than was consumed"},
      {"grant of 2^32-1", window_frame(2, 0xffffffffu), "WINDOW grants more than was consumed"},
      {"kind 0", raw(1, 0), "unknown frame type"},
      {"kind 6", raw(1, 6), "unknown frame type"},
      {"kind 9", raw(2, 9, bytes_of("x")), "unknown frame type"},
      {"kind 255", raw(1, 255), "unknown frame type"},
  };
  for (const auto& c : cases) {
    Mux m = responder_with({1});
    const std::uint32_t own = m.open({}).value();
    ASSERT_EQ(own, 2u);
    // Spends 1000 bytes of stream 2's window, so that there is something to grant back and 1001 is
    // the first grant too many.
    ASSERT_TRUE(m.send(own, filled(1000)).has_value());
    // 262000 bytes in on stream 1: 144 bytes of window left.
    for (std::size_t n : {60000, 60000, 60000, 60000, 22000}) {
      ASSERT_TRUE(m.receive(raw(1, 2, filled(n))).has_value());
    }
    // Removes the OPEN and DATA queued above; otherwise the later check for an empty queue could
    // not hold.
    drain(m);
    // These are copies on purpose: the pointers from stream() refer to live state, which would
    // change along with whatever receive does.
    const Stream in_before = *m.stream(1), own_before = *m.stream(2);

    auto r = m.receive(c.frame);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::Violation) << c.name;
    EXPECT_EQ(r.error().text(), std::string("protocol violation: ") + c.text) << c.name;

    EXPECT_EQ(m.live_streams(), 2u) << c.name;
    EXPECT_EQ(m.peer_streams(), 1u) << c.name;
    EXPECT_EQ(m.queued(), 0u) << c.name;
    EXPECT_EQ(m.stream(1)->unacked_in, in_before.unacked_in) << c.name;
    EXPECT_EQ(m.stream(2)->send_window, own_before.send_window) << c.name;
    EXPECT_EQ(m.stream(2)->granted, own_before.granted) << c.name;
  }
}

TEST(MuxLimits, PayloadAndFrameSizesAtTheBoundaries) {
  {
    Mux m(0);
    auto big = m.open(filled(MAX_PAYLOAD));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(m.poll_outgoing()->size(), 60005u);
    // The size check comes before anything is recorded: a refused open leaves no stream, no frame
    // and no used id.
    auto over = m.open(filled(MAX_PAYLOAD + 1));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().text(), "message larger than MAX_PAYLOAD");
    EXPECT_EQ(m.queued(), 0u);
    EXPECT_EQ(m.live_streams(), 1u);
    EXPECT_EQ(m.open({}).value(), 3u);  // the refused open took no id
    drain(m);

    EXPECT_TRUE(m.send(*big, filled(MAX_PAYLOAD)).has_value());
    EXPECT_EQ(m.poll_outgoing()->size(), 60005u);
    auto r = m.send(*big, filled(MAX_PAYLOAD + 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "message larger than MAX_PAYLOAD");
    // Too large is told before an unknown stream.
    EXPECT_EQ(m.send(99, filled(MAX_PAYLOAD + 1)).error().kind, ErrorKind::TooLarge);
    EXPECT_EQ(m.send(99, {}).error().text(), "no such stream");
    // Only the one accepted send is charged, which leaves 262144 - 60000 = 202144. Neither the
    // OPEN payload nor the refused sends count.
    EXPECT_EQ(m.stream(*big)->send_window, STREAM_WINDOW - MAX_PAYLOAD);
  }
  {
    struct Case {
      B frame;
      bool ok;
    };
    const Case cases[] = {
        {raw(1, 2), true},                             // 5 bytes, no payload
        {raw(1, 2, filled(MAX_PAYLOAD)), true},        // 60005 bytes
        {raw(3, 1, filled(MAX_PAYLOAD)), true},        // largest OPEN
        {raw(3, 1, filled(MAX_PAYLOAD + 1)), false},   // 60006 bytes
        {{0, 0, 0, 1}, false},                         // 4 bytes
    };
    for (const auto& c : cases) {
      Mux m = responder_with({1});
      const std::size_t n = c.frame.size();
      auto r = m.receive(c.frame);
      EXPECT_EQ(r.has_value(), c.ok) << n;
      if (r.has_value()) {
        // The requires tests select the payload by the event's shape: DATA carries it in bytes,
        // OPEN in first. Either way its size is the frame's less the five header bytes, so the
        // bare DATA frame gives 0.
        std::visit(
            [&](const auto& e) {
              if constexpr (requires { e.bytes; }) { EXPECT_EQ(e.bytes.size(), n - HEADER); }
              if constexpr (requires { e.first; }) { EXPECT_EQ(e.first.size(), n - HEADER); }
            },
            *r);
      }
    }
  }
}

// Four frames of 60000 and one of 22144 make exactly 262144, the whole window.
TEST(MuxWindow, ReceiverAcceptsExactlyTheWindow) {
  Mux m = responder_with({1});
  for (std::size_t n : {60000, 60000, 60000, 60000, 22144}) {
    ASSERT_TRUE(m.receive(raw(1, 2, filled(n))).has_value());
  }
  EXPECT_EQ(m.stream(1)->unacked_in, STREAM_WINDOW);
  // An empty DATA still fits a full window; one more byte does not.
  EXPECT_EQ(*m.receive(raw(1, 2)), MuxEvent(Data{1, Bytes()}));
  EXPECT_EQ(text_of(m.receive(raw(1, 2, {7}))),
            "protocol violation: peer exceeded the flow-control window");
  // Granting back makes room again, exactly as much as was granted.
  m.ack(1, 10000);
  // The grant lowers the unacknowledged count to 252144, so 10000 more bytes fill the window again
  // and the single byte after them is refused.
  EXPECT_EQ(drain(m), std::vector<B>{window_frame(1, 10000)});
  EXPECT_TRUE(m.receive(raw(1, 2, filled(10000))).has_value());
  EXPECT_FALSE(m.receive(raw(1, 2, {7})).has_value());
}

// The OPEN payload is charged on neither end. Both must agree on this, or the sender's idea of the
// free window would drift away from the receiver's.
TEST(MuxWindow, OpenDataIsNotCounted) {
  Mux a(0);
  const auto id = a.open(filled(MAX_PAYLOAD)).value();
  EXPECT_EQ(a.stream(id)->send_window, STREAM_WINDOW);
  Mux b(1);
  ASSERT_TRUE(b.receive(*a.poll_outgoing()).has_value());
  EXPECT_EQ(b.stream(id)->unacked_in, 0u);
}

// A refused send is all or nothing: no part is queued and the window stays at 99, but the stream
// is marked blocked. That mark is what turns the next WINDOW into a Writable event.
TEST(MuxWindow, RefusedSendSetsBlockedAndTheNextWindowReportsWritableOnce) {
  Mux m(0);
  const auto id = m.open({}).value();
  drain(m);
  // Spend the window down to 99 bytes.
  for (std::size_t n : {60000, 60000, 60000, 60000, 22045}) {
    ASSERT_TRUE(m.send(id, filled(n)).has_value());
  }
  drain(m);
  ASSERT_EQ(m.stream(id)->send_window, 99u);
  auto r = m.send(id, filled(100));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "stream is not writable yet");
  EXPECT_TRUE(m.stream(id)->blocked);
  EXPECT_EQ(m.queued(), 0u);
  EXPECT_EQ(m.stream(id)->send_window, 99u);
  // Data that still fits goes out; the stream stays blocked until a WINDOW.
  EXPECT_TRUE(m.send(id, filled(99)).has_value());
  EXPECT_TRUE(m.send(id, {}).has_value());  // empty data with a window of 0
  EXPECT_EQ(drain(m).size(), 2u);
  EXPECT_TRUE(m.stream(id)->blocked);

  // The first WINDOW clears the mark and reports Writable; the second only adds its bytes and
  // reports Nothing. A caller must therefore act on the one event, as it is not repeated.
  EXPECT_EQ(*m.receive(window_frame(id, 8192)), MuxEvent(Writable{id}));
  EXPECT_FALSE(m.stream(id)->blocked);
  EXPECT_EQ(*m.receive(window_frame(id, 8192)), MuxEvent(Nothing{}));
  EXPECT_EQ(m.stream(id)->send_window, 16384u);
  EXPECT_TRUE(m.send(id, filled(100)).has_value());
}

// A grant may restore the window but not push it past its full size. After 1000 bytes spent, 400
// and then 600 is accepted, while 400 and then 601 is one too many and leaves the totals at 400.
// The huge grants guard the sum against 32-bit wrapping: 202144 + 0xffffffff would come out as
// 202143 and look acceptable.
TEST(MuxWindow, GrantsAddUpToTheWindowAndNoFurther) {
  struct Case {
    std::uint64_t spent;
    std::vector<std::uint32_t> grants;
    bool last_ok;
    std::uint64_t granted, largest;
  };
  const Case cases[] = {
      {1000, {1000}, true, 1000, 1000},
      {1000, {1001}, false, 0, 0},
      {1000, {400, 600}, true, 1000, 600},
      {1000, {400, 601}, false, 400, 400},
      {0, {0}, true, 0, 0},  // a zero grant on a full window is harmless
      {0, {1}, false, 0, 0},
      {60000, {0xffffffffu}, false, 0, 0},
      {60000, {0x80000000u}, false, 0, 0},
  };
  for (const auto& c : cases) {
    Mux m(0);
    const auto id = m.open({}).value();
    if (c.spent) { ASSERT_TRUE(m.send(id, filled(c.spent)).has_value()); }
    for (std::size_t i = 0; i < c.grants.size(); ++i) {
      auto r = m.receive(window_frame(id, c.grants[i]));
      const bool last = i + 1 == c.grants.size();
      // Only the last grant of a case may be refused; the ones before it must all succeed for the
      // expected totals to make sense.
      EXPECT_EQ(r.has_value(), last ? c.last_ok : true) << c.spent << " grant " << c.grants[i];
      if (!r.has_value()) {
        EXPECT_EQ(r.error().text(), "protocol violation: WINDOW grants more than was consumed");
      }
    }
    EXPECT_EQ(m.stream(id)->granted, c.granted) << c.spent;
    EXPECT_EQ(m.stream(id)->largest_grant, c.largest) << c.spent;
    EXPECT_LE(m.stream(id)->send_window, STREAM_WINDOW);
  }
}

// Acks gather in consumed until it reaches 8192. Then the gathered amount, but no more than is
// unacknowledged, is granted and consumed returns to 0. With 10000 received, acks of 8191 and 1
// grant 8192 and leave 1808 unacknowledged. With 9000 received, an ack of 20000 grants only 9000.
// When nothing is outstanding, no frame is sent, yet the count is still reset. The wrap cases
// matter because 5000 + UINT64_MAX would wrap to 4999 and stay below the threshold.
TEST(MuxAck, GrantArithmetic) {
  struct Case {
    const char* name;
    std::uint64_t received;         // bytes of DATA taken in before the acks
    std::vector<std::uint64_t> acks;
    std::vector<std::uint32_t> grants;  // WINDOW frames that result, in order
    std::uint64_t unacked_after, consumed_after;
  };
  const Case cases[] = {
      {"below the threshold", 10000, {8191}, {}, 10000, 8191},
      {"threshold reached in two acks", 10000, {8191, 1}, {8192}, 1808, 0},
      {"one ack at the threshold", 8192, {8192}, {8192}, 0, 0},
      {"consumed beyond what was received", 9000, {20000}, {9000}, 0, 0},
      {"nothing received", 0, {8192}, {}, 0, 0},
      {"nothing received, then data", 0, {8192, 100}, {}, 0, 100},
      {"several grants", 30000, {8192, 8192, 8192, 5424}, {8192, 8192, 8192}, 5424, 5424},
      {"whole window at once", STREAM_WINDOW, {STREAM_WINDOW}, {262144}, 0, 0},
      {"a count that would wrap", 10000, {UINT64_MAX, UINT64_MAX}, {10000}, 0, 0},
      {"wrap after gathering", 10000, {5000, UINT64_MAX}, {10000}, 0, 0},
      {"zero acks", 10000, {0, 0}, {}, 10000, 0},
  };
  for (const auto& c : cases) {
    Mux m = responder_with({1});
    // Splits the amount into frames of at most MAX_PAYLOAD, as a larger one would be refused; a
    // full window becomes four of 60000 and one of 22144.
    for (std::uint64_t left = c.received; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, MAX_PAYLOAD);
      ASSERT_TRUE(m.receive(raw(1, 2, filled(n))).has_value());
      left -= n;
    }
    for (auto n : c.acks) m.ack(1, n);
    std::vector<B> want;
    for (auto g : c.grants) want.push_back(window_frame(1, g));
    EXPECT_EQ(drain(m), want) << c.name;
    EXPECT_EQ(m.stream(1)->unacked_in, c.unacked_after) << c.name;
    EXPECT_EQ(m.stream(1)->consumed, c.consumed_after) << c.name;
  }
  Mux m(0);
  m.ack(1, 100000);  // an unknown stream
  EXPECT_EQ(m.queued(), 0u);
}

TEST(MuxPeerLimit, OpenPastTheLimitIsResetAndTheSessionGoesOn) {
  Mux m(1);
  for (std::uint32_t i = 0; i < PEER_STREAM_LIMIT; ++i) {
    // The ids run 1, 3, 5 up to 511, which fills the limit of 256.
    ASSERT_TRUE(std::holds_alternative<Opened>(*m.receive(raw(2 * i + 1, 1))));
  }
  // Own streams do not count against the peer's limit.
  const auto own = m.open({}).value();
  drain(m);
  EXPECT_EQ(m.peer_streams(), 256u);

  // 513, the next odd id. The refusal is not a protocol error: receive reports Nothing and queues
  // a RESET, and no stream is recorded, so DATA the peer sent before learning of it is dropped
  // quietly.
  const std::uint32_t extra = 2 * 256 + 1;
  EXPECT_EQ(*m.receive(raw(extra, 1, bytes_of("hi"))), MuxEvent(Nothing{}));
  EXPECT_EQ(drain(m), std::vector<B>{raw(extra, 5, bytes_of("too many streams"))});
  EXPECT_EQ(m.stream(extra), nullptr);
  EXPECT_EQ(*m.receive(raw(extra, 2, bytes_of("late"))), MuxEvent(Nothing{}));
  EXPECT_EQ(m.queued(), 0u);

  // Each way a peer stream can end makes room for one more.
  struct End {
    const char* name;
    std::function<void(Mux&, std::uint32_t)> end;
  };
  // All five ways must lower the peer count. One that did not would use up a place for good, and
  // the peer would in the end be unable to open any stream.
  const End ends[] = {
      {"peer CLOSE", [](Mux& x, std::uint32_t id) { x.receive(raw(id, 4)); }},
      {"peer RESET", [](Mux& x, std::uint32_t id) { x.receive(raw(id, 5)); }},
      {"own close", [](Mux& x, std::uint32_t id) { x.close(id); }},
      {"own reset", [](Mux& x, std::uint32_t id) { x.reset(id, "r"); }},
      {"remove", [](Mux& x, std::uint32_t id) { x.remove(id); }},
  };
  // Each round ends one of the oldest streams (1, 3, 5, 7, 9) and opens a new one from 513 on. The
  // first new id is the one refused above, so a refusal does not bar an id from later use.
  std::uint32_t victim = 1, next = extra;
  for (const auto& e : ends) {
    e.end(m, victim);
    EXPECT_EQ(m.peer_streams(), 255u) << e.name;
    // Clears the CLOSE or RESET that a local end queues, so the check below can show that the new
    // OPEN was not answered with a RESET.
    drain(m);
    ASSERT_TRUE(std::holds_alternative<Opened>(*m.receive(raw(next, 1)))) << e.name;
    EXPECT_EQ(m.peer_streams(), 256u) << e.name;
    EXPECT_EQ(m.queued(), 0u) << e.name;
    victim += 2;
    next += 2;
  }
  // Ending an own stream leaves the peer's count alone.
  m.close(own);
  EXPECT_EQ(m.peer_streams(), 256u);
}

// Runs every way of ending a stream against both a peer's stream and an own one, since only the
// peer's is counted in peer_streams.
TEST(MuxClose, EndsTheStreamBothWaysInEitherDirection) {
  struct Case {
    const char* name;
    bool local;  // this side ends it, else the peer's frame does
    bool reset;
  };
  const Case cases[] = {
      {"local close", true, false},
      {"local reset", true, true},
      {"peer close", false, false},
      {"peer reset", false, true},
  };
  for (const auto& c : cases) {
    for (std::uint32_t id : {1u, 2u}) {  // opened by the peer, opened here
      Mux m = responder_with({1});
      if (id == 2) { ASSERT_EQ(m.open({}).value(), 2u); }
      drain(m);
      if (c.local) {
        if (c.reset) m.reset(id, "bye");
        else m.close(id);
        EXPECT_EQ(drain(m), std::vector<B>{c.reset ? raw(id, 5, bytes_of("bye")) : raw(id, 4)})
            << c.name;
      } else {
        // A peer's CLOSE or RESET is not answered with a frame, and a payload on CLOSE is ignored.
        auto ev = m.receive(c.reset ? raw(id, 5, bytes_of("bye")) : raw(id, 4, bytes_of("ignored")));
        EXPECT_EQ(*ev, c.reset ? MuxEvent(Reset{id, "bye"}) : MuxEvent(Closed{id})) << c.name;
        EXPECT_EQ(m.queued(), 0u) << c.name;
      }
      EXPECT_EQ(m.stream(id), nullptr) << c.name;
      // Ending stream 1 brings the count to 0; ending the own stream 2 leaves stream 1 counted.
      EXPECT_EQ(m.peer_streams(), id == 1 ? 0u : 1u) << c.name << " " << id;
      // Every later frame for the id is dropped; nothing is sent for it.
      for (std::uint8_t kind : {2, 3, 4, 5, 9}) {
        B payload = kind == 3 ? u32(1) : bytes_of("x");
        EXPECT_EQ(*m.receive(raw(id, kind, payload)), MuxEvent(Nothing{})) << c.name;
      }
      // Of the local calls only send reports the missing stream; ack, close and reset do nothing,
      // so a caller may end a stream that the peer has just ended.
      EXPECT_EQ(m.send(id, bytes_of("x")).error().kind, ErrorKind::NoSuchStream) << c.name;
      m.ack(id, 100000);
      m.close(id);
      m.reset(id, "again");
      EXPECT_EQ(m.queued(), 0u) << c.name;
      // The peer may open its id afresh once it has ended.
      if (id == 1) { EXPECT_TRUE(std::holds_alternative<Opened>(*m.receive(raw(1, 1)))) << c.name; }
    }
  }
}

// The limit applies to the reason alone: 201 bytes are cut to 200, which with the header gives a
// frame of 205.
TEST(MuxClose, ResetReasonIsCutTo200Bytes) {
  struct Case {
    std::size_t reason_len;
    std::size_t frame_len;
  };
  for (const Case& c : {Case{0, 5}, Case{199, 204}, Case{200, 205}, Case{201, 205}, Case{300, 205}}) {
    Mux m(0);
    const auto id = m.open({}).value();
    drain(m);
    m.reset(id, std::string(c.reason_len, 'r'));
    auto f = m.poll_outgoing();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->size(), c.frame_len) << c.reason_len;
  }
  // A cut inside a character reaches the peer as a replacement character.
  Mux a(0), b(1);
  const auto id = a.open({}).value();
  b.receive(*a.poll_outgoing());
  // The reason is 201 bytes long, so the cut keeps 0xc3 and loses 0xa9. The cut is by bytes and
  // not by characters; the receiver's decoding turns the stray byte into a replacement character.
  a.reset(id, std::string(199, 'r') + "\xc3\xa9");
  auto ev = b.receive(*a.poll_outgoing());
  EXPECT_EQ(std::get<Reset>(*ev).reason, std::string(199, 'r') + "\xef\xbf\xbd");
}

// Kind 1 is absent from the list because OPEN is the one kind that is meant for an unknown id. The
// others are dropped before their kind or payload is examined.
TEST(MuxReceive, FramesForUnknownStreamsAreDroppedSilently) {
  for (std::uint8_t kind : {0, 2, 3, 4, 5, 6, 9, 255}) {
    Mux m(0);
    B payload = kind == 3 ? B{0, 0, 1} : bytes_of("zzz");  // even a malformed WINDOW
    EXPECT_EQ(*m.receive(raw(7, kind, payload)), MuxEvent(Nothing{})) << int(kind);
    EXPECT_EQ(m.queued(), 0u);
    EXPECT_EQ(m.live_streams(), 0u);
  }
}

// All frames share one queue, with no priority by kind or stream. The RESET of the own stream
// neither overtakes nor removes its DATA queued earlier, and CLOSE follows the data it ends. The
// ack of 9000 passes the threshold, so its WINDOW takes its place in the same order.
TEST(MuxOutgoing, FramesLeaveInTheOrderTheyWereQueued) {
  Mux m = responder_with({1});
  const auto own = m.open(bytes_of("o")).value();
  m.receive(raw(1, 2, filled(9000)));
  ASSERT_TRUE(m.send(1, bytes_of("a")).has_value());
  ASSERT_TRUE(m.send(own, bytes_of("b")).has_value());
  m.ack(1, 9000);
  m.reset(own, "r");
  m.receive(raw(3, 1));
  m.close(3);
  m.close(1);
  const std::vector<B> want = {
      raw(own, 1, bytes_of("o")), raw(1, 2, bytes_of("a")), raw(own, 2, bytes_of("b")),
      window_frame(1, 9000),      raw(own, 5, bytes_of("r")), raw(3, 4),
      raw(1, 4),
  };
  EXPECT_EQ(drain(m), want);
  EXPECT_FALSE(m.poll_outgoing().has_value());
}

// A valid beginning that is cut short becomes one replacement character however many bytes it has,
// while bytes that cannot begin or continue a sequence are replaced one by one. So e2 82 gives
// one, but e0 80 80 gives three, as 80 may not follow e0. A byte that breaks a sequence is read
// again as a possible start: in c3 c3 a9 the second c3 still forms a character.
TEST(MuxUtf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string R = "\xef\xbf\xbd";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" + R + "b"},
      {"\x80", R},
      {"\xc3", R},                       // cut short at the end
      {"\xe2\x82", R},                   // one replacement for the whole partial sequence
      {"\xe2\x82" "a", R + "a"},
      {"\xf0\x9f\x98", R},
      {"\xc0\xaf", R + R},               // overlong lead bytes are never valid
      {"\xe0\x80\x80", R + R + R},       // overlong three-byte form
      {"\xed\xa0\x80", R + R + R},       // a surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xf5", R},
      {"\xc3\xc3\xa9", R + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const B in(c.in.begin(), c.in.end());
    EXPECT_EQ(utf8_lossy(in), c.want) << c.in;
  }
}

// Two multiplexers joined by a queue each way, with many streams written in
// both directions and every step picked at random: every byte arrives once,
// in order, whatever the interleaving, and the windows never jam.
TEST(MuxPair, RandomInterleavingsDeliverEveryByteOnceInOrder) {
  constexpr int kStreams = 24;
  // More than two and a half windows of 262144, so no stream can finish without grants from the
  // other side.
  constexpr std::size_t kBytesPerStream = 700000;
  // A fixed seed makes a failure repeatable with the same standard library; the distribution's
  // algorithm may differ between libraries.
  std::mt19937_64 rng(0x5eed);
  // Gives a number from 0 to n - 1. n must not be 0, as n - 1 would wrap, which is why callers
  // test for empty maps and unread == 0 first.
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };

  struct Out {  // what one side writes on one stream
    std::uint64_t sent = 0;
    bool waiting = false;  // refused for want of window, until Writable
    bool closed = false;
  };
  struct In {  // what one side has received on one stream
    std::uint64_t got = 0;
    std::uint64_t unread = 0;  // delivered, not yet acked
    bool closed = false;
  };
  // One end of the connection: its multiplexer, the test's own record of each stream by id, and
  // the frames it has sent that the other end has not yet taken.
  struct Side {
    Mux mux;
    std::map<std::uint32_t, Out> out;
    std::map<std::uint32_t, In> in;
    std::deque<B> wire;  // frames on their way to the other side
  };
  Side sides[2] = {{Mux(0), {}, {}, {}}, {Mux(1), {}, {}, {}}};
  // The byte at offset i of stream id, written by side s.
  auto byte_at = [](int s, std::uint32_t id, std::uint64_t i) {
    return static_cast<std::uint8_t>((i * 131 + id * 7 + s * 29 + (i >> 9)) & 0xff);
  };
  // Moves queued frames to the wire in order. It has to follow the calls that may queue something,
  // or those frames would wait for a later flush on the same side.
  auto flush = [&](int s) {
    while (auto f = sides[s].mux.poll_outgoing()) sides[s].wire.push_back(std::move(*f));
  };
  std::uint64_t writable_events = 0;
  // Hands the oldest frame from the other side to this one and checks the event against the
  // record. The other side's wire must not be empty. A fatal assertion leaves only this lambda, so
  // callers test HasFatalFailure afterwards.
  auto deliver = [&](int to) {
    Side& from = sides[1 - to];
    Side& me = sides[to];
    B f = std::move(from.wire.front());
    from.wire.pop_front();
    auto ev = me.mux.receive(std::move(f));
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    if (auto* o = std::get_if<Opened>(&*ev)) {
      ASSERT_FALSE(me.in.contains(o->id));
      EXPECT_TRUE(o->first.empty());
      // Indexing creates both records with their defaults; from here on this side may write on the
      // stream too.
      me.in[o->id];
      me.out[o->id];
    } else if (auto* d = std::get_if<Data>(&*ev)) {
      In& in = me.in.at(d->id);
      ASSERT_FALSE(in.closed);
      for (std::size_t i = 0; i < d->bytes.size(); ++i) {
        // The expected byte is computed from the writer's side and the running offset, so a lost,
        // doubled or reordered frame shows up here.
        ASSERT_EQ(d->bytes.data()[i], byte_at(1 - to, d->id, in.got + i))
            << "stream " << d->id << " offset " << in.got + i;
      }
      in.got += d->bytes.size();
      in.unread += d->bytes.size();
    } else if (auto* w = std::get_if<Writable>(&*ev)) {
      ++writable_events;
      Out& out = me.out.at(w->id);
      // Writable must come only after a refused send, and clearing the flag lets the writer try
      // again.
      EXPECT_TRUE(out.waiting);
      out.waiting = false;
    } else if (auto* c = std::get_if<Closed>(&*ev)) {
      // The opener closes only once it has sent and received everything.
      EXPECT_EQ(me.in.at(c->id).got, kBytesPerStream);
      me.in.at(c->id).closed = true;
      me.out.at(c->id).closed = true;
    } else {
      ASSERT_TRUE(std::holds_alternative<Nothing>(*ev));
    }
  };

  for (int i = 0; i < kStreams; ++i) {
    const int s = static_cast<int>(pick(2));
    auto id = sides[s].mux.open({});
    ASSERT_TRUE(id.has_value());
    sides[s].out[*id];
    sides[s].in[*id];
    // Puts the OPEN on the wire before any DATA for the stream can be written, so the other side
    // knows the stream when data arrives.
    flush(s);
  }

  // The step limit turns a jam into a failure: if the windows lock up, the loop still ends and the
  // byte counts below do not match.
  for (std::uint64_t step = 0; step < 20'000'000; ++step) {
    bool done = true;
    for (auto& sd : sides) {
      for (auto& [id, o] : sd.out) done = done && o.closed;
    }
    // Empty wires are required as well, since the opener marks its stream closed while the CLOSE
    // may still be travelling.
    if (done && sides[0].wire.empty() && sides[1].wire.empty()) break;
    const int s = static_cast<int>(pick(2));
    Side& me = sides[s];
    switch (pick(4)) {
      case 0: {  // write a chunk on a random stream
        if (me.out.empty()) break;
        auto it = std::next(me.out.begin(), static_cast<long>(pick(me.out.size())));
        Out& o = it->second;
        if (o.closed || o.waiting) break;
        if (o.sent == kBytesPerStream) {
          // CLOSE ends both ways, so the opener closes once both
          // directions are complete; the other side just stops.
          const bool opener = (it->first & 1u) != static_cast<std::uint32_t>(s);
          if (!opener || me.in.at(it->first).got != kBytesPerStream) break;
          // Data of this side may still be on the wire, but the CLOSE queues behind it, so the
          // peer has every byte before the stream ends.
          me.mux.close(it->first);
          o.closed = true;
          me.in.at(it->first).closed = true;
          flush(s);
          break;
        }
        // A chunk has 0 to 60000 bytes, cut to what remains, so empty frames occur as well.
        const std::uint64_t n = std::min<std::uint64_t>(kBytesPerStream - o.sent, pick(MAX_PAYLOAD + 1));
        B chunk(n);
        for (std::uint64_t i = 0; i < n; ++i) chunk[i] = byte_at(s, it->first, o.sent + i);
        auto r = me.mux.send(it->first, chunk);
        if (r.has_value()) {
          o.sent += n;
        } else {
          ASSERT_EQ(r.error().kind, ErrorKind::NotWritable);
          // The sent count is left alone, so after Writable the next chunk starts again at the
          // same offset, perhaps with another size.
          o.waiting = true;
        }
        flush(s);
        break;
      }
      case 1: {  // the application uses part of what arrived on one stream;
                 // every third stream is a slow reader, so its window fills
        if (me.in.empty()) break;
        auto it = std::next(me.in.begin(), static_cast<long>(pick(me.in.size())));
        In& in = it->second;
        // Streams with an id divisible by 3 go on to read only one time in ten.
        if (in.unread == 0 || (it->first % 3 == 0 && pick(10) != 0)) break;
        const std::uint64_t n = pick(2) ? in.unread : 1 + pick(in.unread);
        // This cannot jam. A refused send means under 60000 bytes of window, so over 202144 are
        // not yet granted back; the receiver holds back at most 8191 consumed bytes without a
        // grant, so reading on must produce a WINDOW. Acks for a stream that has already closed do
        // nothing.
        me.mux.ack(it->first, n);
        in.unread -= n;
        flush(s);
        break;
      }
      case 2:  // frames cross the wire
        // Delivers a burst of one to eight frames before any reply is flushed, while the next case
        // delivers one at a time, so replies mix with traffic in different ways.
        for (std::uint64_t k = 1 + pick(8); k > 0 && !sides[1 - s].wire.empty(); --k) {
          deliver(s);
          if (HasFatalFailure()) return;
        }
        flush(s);
        break;
      case 3:
        if (!sides[1 - s].wire.empty()) {
          deliver(s);
          if (HasFatalFailure()) return;
          flush(s);
        }
        break;
    }
  }
  // Checks both ends separately: every stream is gone, and each direction carried its full count.
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(sides[s].mux.live_streams(), 0u) << "side " << s;
    for (auto& [id, in] : sides[s].in) {
      EXPECT_EQ(in.got, kBytesPerStream) << "side " << s << " stream " << id;
      EXPECT_TRUE(in.closed);
    }
    for (auto& [id, o] : sides[s].out) EXPECT_EQ(o.sent, kBytesPerStream);
  }
  // The windows were really exercised.
  EXPECT_GT(writable_events, 0u);
}

}  // namespace
}  // namespace velbrook::mux
