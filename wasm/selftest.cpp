// A self-test export for the core as built for the pages: vb_selftest runs
// the core's readers and writers and the imported primitives once and
// answers 0, or the number of the first check that failed. Exporting it also
// keeps the core's code in the module, so that the build checks all of it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/crypto.h"
#include "velbrook/hex.h"
#include "velbrook/pairing.h"
#include "velbrook/result.h"

#if __has_include("velbrook/noise.h")
#include "velbrook/noise.h"
// The macro gates both the check and its call in vb_selftest, so a core without this header still
// builds.
#define VB_SELFTEST_NOISE 1
#endif
#if __has_include("velbrook/mux.h")
#include "velbrook/mux.h"
#define VB_SELFTEST_MUX 1
#endif

namespace {

using namespace velbrook;

// Result here is the fallback class (this libc++ has no std::expected).
int check_result() {
  Result<std::string, int> ok(std::string("value"));
  Result<std::string, int> bad = fail(7);
  // The arrow operator has to reach the held string itself: "value" has 5 characters.
  if (!ok || *ok != "value" || ok->size() != 5) return 90;
  if (bad || bad.error() != 7 || bad.value_or("other") != "other") return 91;
  // With no value to hold, a default-constructed Result<void, E> must count as success.
  Result<void, std::string> done;
  Result<void, std::string> refused = fail(std::string("no"));
  if (!done || refused || refused.error() != "no") return 92;
  return 0;
}

// Answers 1 to 4 on failure. Both directions are compared with fixed bytes, so an encoder and
// decoder that share the same mistake still fail.
int check_hex() {
  const std::uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xff, 0x12};
  std::string text = hex::encode(bytes);
  if (text != "007f80ff12") return 1;
  // Decoding has to accept upper case and surrounding white space, as a pasted key may have.
  auto back = hex::decode(" 007F80ff12\n");
  if (!back || back->size() != sizeof bytes || std::memcmp(back->data(), bytes, sizeof bytes) != 0)
    return 2;
  // An odd number of digits is no whole byte string, and 62 digits give 31 bytes where a key takes
  // 32.
  if (hex::decode("abc") || hex::decode_key(std::string(62, 'a'))) return 3;
  if (!hex::decode_key(std::string(64, 'F'))) return 4;
  return 0;
}

int check_pairing() {
  const std::string key(64, 'a');
  const std::string secret = "0123456789abcdef0123456789abcdef";
  // The fields come in scrambled order with blanks around the link. %26 is an escaped '&': the
  // query must be split before it is unescaped, or the token would end at "to".
  auto offer = pairing::Offer::parse(" velbrook://pair?t=to%26ken&s=" + secret + "&k=" + key +
                                     "&h=my%20host&r=wss://relay.example&v=1\n");
  if (!offer) return 10;
  // The hex fields arrive as bytes: "aa" gives 0xaa, and the second pair of "0123" gives 0x23.
  if (offer->relay != "wss://relay.example" || offer->host_id != "my host" ||
      offer->dial_token != "to&ken" || offer->host_key[0] != 0xaa || offer->secret[1] != 0x23)
    return 11;
  // Compares the parsed offers rather than the texts, as format() need not repeat the input's
  // field order or escapes.
  auto again = pairing::Offer::parse(offer->format());
  if (!again || !(*again == *offer)) return 12;
  auto bad = pairing::Offer::parse("velbrook://pair?v=1&r=wss://x&h=h&k=" + key + "&s=" + secret +
                                   "&t=a%0Ab");
  // %0A unescapes to a line break, which the token may not contain; the error has to name the
  // field at fault, t.
  if (bad || bad.error().text() != "the pairing code is incomplete or damaged (t)") return 13;
  // Every other field is absent here, so the version must be judged before completeness, or the
  // error would be of the wrong kind.
  auto newer = pairing::Offer::parse("velbrook://pair?v=2");
  if (newer || newer.error().kind != pairing::Error::Kind::NeedsNewerApp) return 14;
  // A description may be shown or logged, so it must not contain the dial token.
  if (pairing::describe(*offer).find("to&ken") != std::string::npos) return 15;

  // The label is 63 + 2 = 65 bytes, ending in a two-byte character. A plain cut at 64 would leave
  // half of it, so the whole character has to go and 63 bytes remain.
  std::string label(63, 'x');
  label += "\xc3\xa9";
  auto claim = pairing::Claim::encode(offer->secret, label);
  if (!claim || claim->size() != 5 + 16 + 63) return 16;
  // 30 digits make 15 bytes, one short of the secret's 16.
  if (pairing::Claim::encode_hex(secret.substr(0, 30), "x")) return 17;
  return 0;
}

int check_primitives() {
  std::uint8_t a_priv[32], b_priv[32], a_pub[32], b_pub[32], ab[32], ba[32];
  if (!crypto::random_bytes(a_priv, 32) || !crypto::random_bytes(b_priv, 32)) return 20;
  if (!crypto::x25519_public(a_pub, a_priv) || !crypto::x25519_public(b_pub, b_priv)) return 21;
  if (!crypto::x25519(ab, a_priv, b_pub) || !crypto::x25519(ba, b_priv, a_pub)) return 22;
  if (std::memcmp(ab, ba, 32) != 0) return 23;
  const std::uint8_t zero[32] = {};
  std::uint8_t out[32];
  if (crypto::x25519(out, a_priv, zero)) return 24;  // a low-order point

  // The key comes from this run's random agreement, so the sealed bytes differ each time and are
  // compared only with each other, never with a fixed vector.
  std::uint8_t key[32], nonce[12] = {};
  std::memcpy(key, ab, 32);
  const std::uint8_t ad[] = {'a', 'd'};
  std::uint8_t msg[21 + crypto::kTagLen];
  std::memcpy(msg, "secure core self-test", 21);
  // Seals in place: input and output are the same buffer, which has kTagLen bytes of room behind
  // the 21 of text.
  if (!crypto::aes256gcm_seal(key, nonce, ad, sizeof ad, msg, 21, msg)) return 25;
  if (std::memcmp(msg, "secure core self-test", 21) == 0) return 26;
  // Taken before the open below, which overwrites the sealed bytes with plaintext.
  std::uint8_t copy[sizeof msg];
  std::memcpy(copy, msg, sizeof msg);
  if (!crypto::aes256gcm_open(key, nonce, ad, sizeof ad, msg, sizeof msg, msg)) return 27;
  if (std::memcmp(msg, "secure core self-test", 21) != 0) return 28;
  // One flipped bit must make the tag check fail.
  copy[3] ^= 1;
  if (crypto::aes256gcm_open(key, nonce, ad, sizeof ad, copy, sizeof copy, copy)) return 29;

  std::uint8_t h1[32], h2[32];
  // The hash takes its input in two pieces: "a" then "d" must equal "ad" followed by an empty,
  // null piece.
  if (!crypto::sha256(ad, 1, ad + 1, 1, h1) || !crypto::sha256(ad, 2, nullptr, 0, h2)) return 30;
  if (std::memcmp(h1, h2, 32) != 0) return 31;
  // Reuses h1; h2 still holds the plain hash of the same input, from which the keyed one must
  // differ.
  if (!crypto::hmac_sha256(key, 32, ad, 2, nullptr, 0, h1)) return 32;
  if (std::memcmp(h1, h2, 32) == 0) return 33;
  return 0;
}

// Borrows the text without copying, so it must outlive the span. Unused when neither optional
// header is present.
[[maybe_unused]] std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

#if defined(VB_SELFTEST_NOISE)
// A whole handshake with a pairing claim as the hello's payload, as a phone's
// first connection makes it, then one message each way.
int check_noise() {
  auto host = noise::Keypair::generate();
  auto device = noise::Keypair::generate();
  if (!host || !device) return 40;
  pairing::Secret secret{};
  if (!crypto::random_bytes(secret.data(), secret.size())) return 41;
  auto claim = pairing::Claim::encode(secret, "self-test \xc2\xb7 node");
  auto prologue = noise::prologue("host-1", "conn-1");
  if (!claim || !prologue) return 42;

  auto started = noise::Initiator::start_with(device->private_key, host->public_key, *prologue,
                                              *claim);
  if (!started) return 43;
  auto accepted = noise::Responder::accept(host->private_key, *prologue, started->hello);
  if (!accepted) return 44;
  // The responder was never given the device's key; it learns it, and the claim, from the hello
  // alone.
  if (accepted->initiator_key != device->public_key || accepted->payload != *claim) return 45;
  // answer() and finish() are called on rvalues, as each uses up its handshake state. The host's
  // channel comes with the answer, the device's only after reading it.
  auto answered = std::move(accepted->responder).answer();
  if (!answered) return 46;
  auto channel = std::move(started->initiator).finish(answered->answer);
  if (!channel) return 47;

  auto there = channel->encrypt(bytes_of("ping"));
  if (!there) return 48;
  auto got = answered->channel.decrypt(*there);
  if (!got || std::string_view(reinterpret_cast<const char*>(got->data()), got->size()) != "ping")
    return 49;
  auto back = answered->channel.encrypt(bytes_of("pong"));
  if (!back) return 50;
  (*back)[0] ^= 1;
  if (channel->decrypt(*back)) return 51;  // a changed message is refused

  // A hello for another host key does not open.
  auto stray = noise::Initiator::start_with(device->private_key, device->public_key, *prologue, {});
  if (!stray) return 52;
  // The prologue is the same as before, so the host key alone accounts for the refusal.
  if (noise::Responder::accept(host->private_key, *prologue, stray->hello)) return 53;
  return 0;
}
#endif

#if defined(VB_SELFTEST_MUX)
// A stream opened by side 0 and answered by side 1.
int check_mux() {
  mux::Mux page(0), host(1);
  auto id = page.open(bytes_of("hello"));
  if (!id || *id != 1) return 60;
  auto open_frame = page.poll_outgoing();
  // Opening queues exactly one frame; a second poll must find nothing.
  if (!open_frame || page.poll_outgoing()) return 61;
  auto opened = host.receive(std::move(*open_frame));
  if (!opened) return 62;
  // o points into opened, which therefore has to stay alive while it is read.
  auto* o = std::get_if<mux::Opened>(&*opened);
  if (!o || o->id != 1 || o->first.text() != "hello") return 63;

  // The host may send on stream 1 without opening it, because receiving the open frame created it
  // there.
  if (!host.send(1, bytes_of("answer"))) return 64;
  auto data_frame = host.poll_outgoing();
  if (!data_frame) return 65;
  auto data = page.receive(std::move(*data_frame));
  if (!data) return 66;
  auto* d = std::get_if<mux::Data>(&*data);
  if (!d || d->id != 1 || d->bytes.text() != "answer") return 67;

  // One byte over the limit is refused, not split into two frames.
  std::vector<std::uint8_t> big(mux::MAX_PAYLOAD + 1);
  if (page.send(1, big)) return 68;
  if (host.receive(std::vector<std::uint8_t>{0, 0, 0, 0, 1})) return 69;  // opens stream 0
  if (host.receive(std::vector<std::uint8_t>{0, 0, 1})) return 70;           // short frame
  return 0;
}
#endif

}  // namespace

// Each check has its own range of numbers (Result 90 to 92, hex 1 to 4, pairing 10 to 17,
// primitives 20 to 33, Noise 40 to 53, mux 60 to 70), so the answer names one failed line. Keep
// new numbers unique and nonzero, since zero reads as success.
extern "C" __attribute__((export_name("vb_selftest"))) int vb_selftest() {
  if (int e = check_result()) return e;
  if (int e = check_hex()) return e;
  if (int e = check_pairing()) return e;
  if (int e = check_primitives()) return e;
#if defined(VB_SELFTEST_NOISE)
  if (int e = check_noise()) return e;
#endif
#if defined(VB_SELFTEST_MUX)
  if (int e = check_mux()) return e;
#endif
  // Also reached when the Noise or mux check was compiled out, so 0 covers only what was built in.
  return 0;
}

// Aborts, which in this module must trap: the runner checks that the page
// would see a RuntimeError rather than a request to end a process.
extern "C" __attribute__((export_name("vb_selftest_abort"))) void vb_selftest_abort() { std::abort(); }
