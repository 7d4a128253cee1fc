// Exports of the module's test build only: the other end of a session, the
// core's Noise responder with a multiplexer as side 1, so that tests and
// benchmarks can run whole sessions against a Link inside one JavaScript
// engine. A responder's handle works with every link_* export except
// link_finish (its handshake is over when it answers).
#include <cstdint>
#include <memory>

#include "session.h"
#include "velbrook/hex.h"

#define VB_EXPORT(name) extern "C" __attribute__((export_name(name)))

using namespace velbrook;
using namespace velbrook::wasm;

// Reads an initiator's hello with the host's private key (hex) and the
// prologue of host id and conn, and answers at once. Publishes the handle
// (value, value2) and the parts: the answer, the hello's payload, and the
// initiator's static key as hex.
VB_EXPORT("peer_accept")
int peer_accept(const std::uint8_t* host_key, std::size_t host_key_len,
                const std::uint8_t* host_id, std::size_t host_id_len,
                const std::uint8_t* conn, std::size_t conn_len,
                const std::uint8_t* hello, std::size_t hello_len) {
  auto key = hex::decode_key(text_of(host_key, host_key_len));
  if (!key) return refuse("the host key is not a key");
  auto prologue = noise::prologue(text_of(host_id, host_id_len), text_of(conn, conn_len));
  if (!prologue) return refuse(noise::message(prologue.error()));
  auto accepted = noise::Responder::accept(*key, *prologue, bytes_of(hello, hello_len));
  if (!accepted) return refuse(accepted.error().message());
  auto answered = std::move(accepted->responder).answer();
  if (!answered) return refuse(answered.error().message());

  auto s = std::make_unique<Session>(1);
  s->handshake_over = true;
  s->channel = std::move(answered->channel);
  auto h = table().add(std::move(s));
  Answer a;
  a.value = h.slot;
  a.value2 = h.generation;
  a.bytes(std::move(answered->answer))
      .bytes(std::move(accepted->payload))
      .text(hex::encode(accepted->initiator_key));
  return succeed(std::move(a));
}

// Encrypts any plaintext as the next transport message of a session, frame
// or not, so that tests can hand a Link frames that break the rules.
VB_EXPORT("peer_seal")
int peer_seal(std::uint32_t slot, std::uint32_t gen, const std::uint8_t* p, std::size_t n) {
  return with_session(slot, gen, [&](Session& s) {
    if (!s.channel) return refuse("the handshake is not finished");
    auto message = s.channel->encrypt(bytes_of(p, n));
    if (!message) return refuse(message.error().message());
    return succeed(Answer{}.bytes(std::move(*message)));
  });
}
