// The exports of the page session module (velbrook_wasm): a Link for each
// secure session the page runs, and the pairing and key helpers. The glue
// (velbrook_wasm_bg.js) wraps them into the page's Link class and functions;
// session.h describes the calling convention.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <variant>

#include "session.h"
#include "velbrook/hex.h"
#include "velbrook/pairing.h"

// The export name is given apart from the C++ name, so the two may differ, as with
// "__wbg_link_free" and link_free.
#define VB_EXPORT(name) extern "C" __attribute__((export_name(name)))

namespace velbrook::wasm {
namespace {

// The page reads this straight from memory, so field order and width are part of the contract:
// value at byte 0, value2 at 4, count at 8, then the first part's ptr at 12 and len at 16.
struct Record {
  std::uint32_t value;
  std::uint32_t value2;
  std::uint32_t count;
  struct {
    std::uint32_t ptr;
    std::uint32_t len;
  } parts[kMaxParts];
};

// One record serves every session and helper. The next call that answers overwrites it and drops
// the buffers behind it, so the page must take what it needs before calling again.
Record g_record{};
std::vector<Part> g_parts;  // what g_record points into

// The parts move into g_parts before any address is taken, so the pointers refer to buffers that
// live until the next answer.
void publish(Answer a) {
  g_parts = std::move(a.parts);
  g_record = Record{};
  g_record.value = a.value;
  g_record.value2 = a.value2;
  // The cap keeps the loop below inside the fixed array.
  g_record.count = static_cast<std::uint32_t>(g_parts.size() < kMaxParts ? g_parts.size() : kMaxParts);
  for (std::uint32_t i = 0; i < g_record.count; ++i) {
    const Part& p = g_parts[i];
    // Bytes before the offset are skipped without moving anything: a buffer of 20 bytes with
    // offset 5 is published as its address plus 5 and a length of 15.
    g_record.parts[i].ptr = static_cast<std::uint32_t>(
        reinterpret_cast<std::uintptr_t>(p.buffer.data() + p.offset));
    g_record.parts[i].len = static_cast<std::uint32_t>(p.buffer.size() - p.offset);
  }
}

const std::string_view kNotFinished = "the handshake is not finished";
const std::string_view kOver = "the handshake is over";

// Bytes acknowledged: the glue passes the page's number as it is; anything
// that is not a positive count acknowledges nothing.
std::uint64_t count_of(double n) {
  // Written as a negated comparison because every comparison with NaN is false; n <= 0 would let
  // NaN through to the cast.
  if (!(n > 0)) return 0;  // also NaN
  // This is the largest double below 2^64. Casting 2^64 or more to the integer type is undefined,
  // so large counts stop here; below it fractions are dropped, 2.7 giving 2 and 0.5 giving 0.
  if (n >= 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(n));
}

}  // namespace

// The return value is the status the page checks first: 0 means the record holds an answer, 1 from
// refuse means its only part is an error text.
int succeed(Answer a) {
  publish(std::move(a));
  return 0;
}

int refuse(std::string_view text) {
  Answer a;
  a.text(text);
  publish(std::move(a));
  return 1;
}

Table& table() {
  static Table t;
  return t;
}

// Takes the most recently released slot before growing the table. The slot keeps the generation
// that free raised: after handle (2, 5) is freed, the next session in slot 2 gets (2, 6), and the
// old handle no longer matches.
Table::Handle Table::add(std::unique_ptr<Session> s) {
  std::uint32_t slot;
  if (!spare_.empty()) {
    slot = spare_.back();
    spare_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  slots_[slot].session = std::move(s);
  return {slot, slots_[slot].generation};
}

// Marks the session busy and hands it out; each non-null result must be paired with one leave, or
// the slot stays busy for good. After a null result leave must not be called, since it would clear
// the mark of the call already inside. `why` is set only on refusal.
Session* Table::enter(std::uint32_t slot, std::uint32_t generation, std::string_view& why) {
  // The range check has to come first, as the later ones index the slot. Generation 0 never names
  // a session.
  if (slot >= slots_.size() || generation == 0 || slots_[slot].generation != generation ||
      !slots_[slot].session) {
    why = kFreed;
    return nullptr;
  }
  Slot& s = slots_[slot];
  if (s.busy) {
    why = kBusy;
    return nullptr;
  }
  s.busy = true;
  return s.session.get();
}

// Ends a call begun by enter and carries out a free that arrived while it ran.
void Table::leave(std::uint32_t slot) {
  Slot& s = slots_[slot];
  s.busy = false;
  if (s.doomed) release(slot);
}

// A stale or repeated handle is ignored, so freeing twice does not touch a newer session in the
// same slot.
void Table::free(std::uint32_t slot, std::uint32_t generation) {
  if (slot >= slots_.size() || generation == 0 || slots_[slot].generation != generation ||
      !slots_[slot].session)
    return;
  Slot& s = slots_[slot];
  // The handle stops naming the session at once, even when the session
  // itself must stay until the call it is in has ended.
  ++s.generation;
  if (s.busy) {
    s.doomed = true;
    return;
  }
  release(slot);
}

// Expects the generation to be raised already, as free does, because the slot may be handed out
// again at once. Clearing doomed keeps the next session there from being released after its first
// call.
void Table::release(std::uint32_t slot) {
  Slot& s = slots_[slot];
  s.session.reset();
  s.doomed = false;
  if (s.generation != 0) spare_.push_back(slot);  // a wrapped generation retires the slot
}

}  // namespace velbrook::wasm

using namespace velbrook;
using namespace velbrook::wasm;

// ---- memory for inputs and the result record

VB_EXPORT("vb_alloc") std::uint8_t* vb_alloc(std::size_t n) {
  // Failing to allocate traps (abort), which the page sees as a RuntimeError.
  auto* p = static_cast<std::uint8_t*>(std::malloc(n ? n : 1));
  // malloc(0) may return null, so at least one byte is asked for and null can only mean failure.
  if (!p) std::abort();
  return p;
}

VB_EXPORT("vb_free") void vb_free(std::uint8_t* p) { std::free(p); }

// The address stays the same for the life of the module; only the content changes.
VB_EXPORT("vb_result") const void* vb_result() { return &g_record; }

// ---- Link

VB_EXPORT("link_new")
int link_new(const std::uint8_t* device_key, std::size_t device_key_len,
             const std::uint8_t* host_key, std::size_t host_key_len,
             const std::uint8_t* host_id, std::size_t host_id_len,
             const std::uint8_t* conn, std::size_t conn_len,
             const std::uint8_t* grant, std::size_t grant_len) {
  // Every check comes before the session is added to the table, so a refused link_new leaves
  // nothing for the page to free.
  auto device = hex::decode_key(text_of(device_key, device_key_len));
  if (!device) return refuse("the device key is not a key");
  auto host = hex::decode_key(text_of(host_key, host_key_len));
  if (!host) return refuse("the computer's key is not a key");
  auto prologue = noise::prologue(text_of(host_id, host_id_len), text_of(conn, conn_len));
  if (!prologue) return refuse(noise::message(prologue.error()));
  auto started = noise::Initiator::start_with(*device, *host, *prologue,
                                              bytes_of(grant, grant_len));
  if (!started) return refuse(started.error().message());

  auto s = std::make_unique<Session>(0);
  s->hello = std::move(started->hello);
  s->initiator.emplace(std::move(started->initiator));
  auto h = table().add(std::move(s));
  Answer a;
  // The handle goes back as two numbers, and every later link call must bring both.
  a.value = h.slot;
  a.value2 = h.generation;
  return succeed(std::move(a));
}

VB_EXPORT("link_hello") int link_hello(std::uint32_t slot, std::uint32_t gen) {
  // The hello stays in the session, so asking for it does not use it up.
  return with_session(slot, gen, [](Session& s) { return succeed(Answer{}.bytes(s.hello)); });
}

VB_EXPORT("link_finish")
int link_finish(std::uint32_t slot, std::uint32_t gen, const std::uint8_t* p, std::size_t n) {
  return with_session(slot, gen, [&](Session& s) {
    if (s.handshake_over || !s.initiator) return refuse(kOver);
    // The handshake is spent whether or not the answer completes it.
    noise::Initiator initiator = std::move(*s.initiator);
    s.initiator.reset();
    // Set before the answer is examined: after a bad one there is no channel, a second link_finish
    // is refused with kOver, and link_receive and link_outgoing go on refusing with kNotFinished.
    // The page needs a new link then.
    s.handshake_over = true;
    auto channel = std::move(initiator).finish(bytes_of(p, n));
    if (!channel) return refuse(channel.error().message());
    s.channel = std::move(*channel);
    return succeed({});
  });
}

VB_EXPORT("link_open")
int link_open(std::uint32_t slot, std::uint32_t gen, const std::uint8_t* p, std::size_t n) {
  return with_session(slot, gen, [&](Session& s) {
    // No channel is needed here; frames leave only through link_outgoing, which does check for
    // one.
    auto id = s.mux.open(bytes_of(p, n));
    if (!id) return refuse(id.error().text());
    Answer a;
    a.value = *id;
    return succeed(std::move(a));
  });
}

VB_EXPORT("link_send")
int link_send(std::uint32_t slot, std::uint32_t gen, std::uint32_t id, const std::uint8_t* p,
              std::size_t n) {
  return with_session(slot, gen, [&](Session& s) {
    auto sent = s.mux.send(id, bytes_of(p, n));
    Answer a;
    // A stream that cannot take more is not a refusal: the status is still 0, and value tells 1
    // for accepted from 0 for try again later. Other errors return status 1 with their text.
    if (sent) {
      a.value = 1;
    } else if (sent.error().kind == mux::ErrorKind::NotWritable) {
      a.value = 0;  // nothing queued; Writable follows
    } else {
      return refuse(sent.error().text());
    }
    return succeed(std::move(a));
  });
}

VB_EXPORT("link_ack") int link_ack(std::uint32_t slot, std::uint32_t gen, std::uint32_t id, double n) {
  return with_session(slot, gen, [&](Session& s) {
    s.mux.ack(id, count_of(n));
    return succeed({});
  });
}

VB_EXPORT("link_close") int link_close(std::uint32_t slot, std::uint32_t gen, std::uint32_t id) {
  return with_session(slot, gen, [&](Session& s) {
    s.mux.close(id);
    return succeed({});
  });
}

VB_EXPORT("link_reset")
int link_reset(std::uint32_t slot, std::uint32_t gen, std::uint32_t id, const std::uint8_t* p,
               std::size_t n) {
  return with_session(slot, gen, [&](Session& s) {
    s.mux.reset(id, text_of(p, n));
    return succeed({});
  });
}

VB_EXPORT("link_receive")
int link_receive(std::uint32_t slot, std::uint32_t gen, const std::uint8_t* p, std::size_t n) {
  return with_session(slot, gen, [&](Session& s) {
    // Each message is decrypted first and then given to the mux, which turns it into one event;
    // the event's kind goes into value and its stream id into value2.
    if (!s.channel) return refuse(kNotFinished);
    auto plain = s.channel->decrypt(bytes_of(p, n));
    if (!plain) return refuse(plain.error().message());
    auto ev = s.mux.receive(std::move(*plain));
    if (!ev) return refuse(ev.error().text());
    // Opened and Data see their payload inside the frame's buffer; the
    // buffer moves on into the result, so the payload is not copied here.
    // (The event is ours: its buffer is not const, only the accessor is.)
    Answer a;
    std::visit(
        [&a](auto&& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, mux::Opened>) {
            a.value = static_cast<std::uint32_t>(EventKind::Opened);
            a.value2 = e.id;
            // The offset is read before the buffer is moved out, as the moved-from view can no
            // longer be relied on.
            std::size_t off = e.first.offset();
            a.bytes(std::move(const_cast<std::vector<std::uint8_t>&>(e.first.buffer())), off);
          } else if constexpr (std::is_same_v<E, mux::Data>) {
            a.value = static_cast<std::uint32_t>(EventKind::Data);
            a.value2 = e.id;
            std::size_t off = e.bytes.offset();
            a.bytes(std::move(const_cast<std::vector<std::uint8_t>&>(e.bytes.buffer())), off);
          } else if constexpr (std::is_same_v<E, mux::Writable>) {
            a.value = static_cast<std::uint32_t>(EventKind::Writable);
            a.value2 = e.id;
          } else if constexpr (std::is_same_v<E, mux::Closed>) {
            a.value = static_cast<std::uint32_t>(EventKind::Closed);
            a.value2 = e.id;
          } else if constexpr (std::is_same_v<E, mux::Reset>) {
            a.value = static_cast<std::uint32_t>(EventKind::Reset);
            a.value2 = e.id;
            a.text(e.reason);
          }
        },
        *ev);
    return succeed(std::move(a));
  });
}

VB_EXPORT("link_outgoing") int link_outgoing(std::uint32_t slot, std::uint32_t gen) {
  return with_session(slot, gen, [&](Session& s) {
    // Checked before polling, so that no frame is taken from the mux while there is no channel to
    // encrypt it.
    if (!s.channel) return refuse(kNotFinished);
    auto frame = s.mux.poll_outgoing();
    Answer a;
    // One frame is handed over per call, with value 1 and the message as its part. With nothing
    // waiting the call still succeeds but has no part, so the page can call until that happens.
    if (frame) {
      auto message = s.channel->encrypt(*frame);
      if (!message) return refuse(message.error().message());
      a.value = 1;
      a.bytes(std::move(*message));
    }
    return succeed(std::move(a));
  });
}

// Publishes nothing, so the last answer stays readable. Called from within a call on the same
// session, it only marks the session, and leave destroys it.
VB_EXPORT("__wbg_link_free") void link_free(std::uint32_t slot, std::uint32_t gen) {
  table().free(slot, gen);
}

// ---- functions

VB_EXPORT("claim")
int claim(const std::uint8_t* secret, std::size_t secret_len, const std::uint8_t* label,
          std::size_t label_len) {
  auto c = pairing::Claim::encode_hex(text_of(secret, secret_len), text_of(label, label_len));
  if (!c) return refuse(c.error().text());
  return succeed(Answer{}.bytes(std::move(*c)));
}

VB_EXPORT("parseOffer") int parse_offer(const std::uint8_t* code, std::size_t code_len) {
  auto offer = pairing::Offer::parse(text_of(code, code_len));
  if (!offer) return refuse(offer.error().text());
  Answer a;
  // The page tells the five parts apart by position alone, so their order is fixed; the host key
  // and the secret travel as hex.
  a.text(offer->relay)
      .text(offer->host_id)
      .text(hex::encode(offer->host_key))
      .text(hex::encode(offer->secret))
      .text(offer->dial_token);
  return succeed(std::move(a));
}

VB_EXPORT("newDeviceKey") int new_device_key() {
  auto pair = noise::Keypair::generate();
  if (!pair) return refuse(pair.error().message());
  // Only the private half is returned; newKeypair gives both, private first.
  return succeed(Answer{}.text(hex::encode(pair->private_key)));
}

VB_EXPORT("newKeypair") int new_keypair() {
  auto pair = noise::Keypair::generate();
  if (!pair) return refuse(pair.error().message());
  return succeed(Answer{}.text(hex::encode(pair->private_key)).text(hex::encode(pair->public_key)));
}

// Returns the number directly instead of a status, and leaves the record alone.
VB_EXPORT("maxPayload") std::uint32_t max_payload() {
  return static_cast<std::uint32_t>(mux::MAX_PAYLOAD);
}
