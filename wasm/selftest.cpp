// A self-test export for the core as built for the pages: vb_selftest runs
// the core's readers and writers and the imported primitives once and
// answers 0, or the number of the first check that failed. Exporting it also
// keeps the core's code in the module, so that the build checks all of it.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/crypto.h"
#include "velbrook/hex.h"
#include "velbrook/pairing.h"
#include "velbrook/result.h"

#if __has_include("velbrook/noise.h")
#include "velbrook/noise.h"
#define VB_SELFTEST_NOISE 1
#endif
#if __has_include("velbrook/mux.h")
#include "velbrook/mux.h"
#define VB_SELFTEST_MUX 1
#endif

namespace {

using namespace velbrook;

int check_hex() {
  const std::uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xff, 0x12};
  std::string text = hex::encode(bytes);
  if (text != "007f80ff12") return 1;
  auto back = hex::decode(" 007F80ff12\n");
  if (!back || back->size() != sizeof bytes || std::memcmp(back->data(), bytes, sizeof bytes) != 0)
    return 2;
  if (hex::decode("abc") || hex::decode_key(std::string(62, 'a'))) return 3;
  if (!hex::decode_key(std::string(64, 'F'))) return 4;
  return 0;
}

int check_pairing() {
  const std::string key(64, 'a');
  const std::string secret = "0123456789abcdef0123456789abcdef";
  auto offer = pairing::Offer::parse(" velbrook://pair?t=to%26ken&s=" + secret + "&k=" + key +
                                     "&h=my%20host&r=wss://relay.example&v=1\n");
  if (!offer) return 10;
  if (offer->relay != "wss://relay.example" || offer->host_id != "my host" ||
      offer->dial_token != "to&ken" || offer->host_key[0] != 0xaa || offer->secret[1] != 0x23)
    return 11;
  auto again = pairing::Offer::parse(offer->format());
  if (!again || !(*again == *offer)) return 12;
  auto bad = pairing::Offer::parse("velbrook://pair?v=1&r=wss://x&h=h&k=" + key + "&s=" + secret +
                                   "&t=a%0Ab");
  if (bad || bad.error().text() != "the pairing code is incomplete or damaged (t)") return 13;
  auto newer = pairing::Offer::parse("velbrook://pair?v=2");
  if (newer || newer.error().kind != pairing::Error::Kind::NeedsNewerApp) return 14;
  if (pairing::describe(*offer).find("to&ken") != std::string::npos) return 15;

  std::string label(63, 'x');
  label += "\xc3\xa9";
  auto claim = pairing::Claim::encode(offer->secret, label);
  if (!claim || claim->size() != 5 + 16 + 63) return 16;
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

  std::uint8_t key[32], nonce[12] = {};
  std::memcpy(key, ab, 32);
  const std::uint8_t ad[] = {'a', 'd'};
  std::uint8_t msg[21 + crypto::kTagLen];
  std::memcpy(msg, "secure core self-test", 21);
  if (!crypto::aes256gcm_seal(key, nonce, ad, sizeof ad, msg, 21, msg)) return 25;
  if (std::memcmp(msg, "secure core self-test", 21) == 0) return 26;
  std::uint8_t copy[sizeof msg];
  std::memcpy(copy, msg, sizeof msg);
  if (!crypto::aes256gcm_open(key, nonce, ad, sizeof ad, msg, sizeof msg, msg)) return 27;
  if (std::memcmp(msg, "secure core self-test", 21) != 0) return 28;
  copy[3] ^= 1;
  if (crypto::aes256gcm_open(key, nonce, ad, sizeof ad, copy, sizeof copy, copy)) return 29;

  std::uint8_t h1[32], h2[32];
  if (!crypto::sha256(ad, 1, ad + 1, 1, h1) || !crypto::sha256(ad, 2, nullptr, 0, h2)) return 30;
  if (std::memcmp(h1, h2, 32) != 0) return 31;
  if (!crypto::hmac_sha256(key, 32, ad, 2, nullptr, 0, h1)) return 32;
  if (std::memcmp(h1, h2, 32) == 0) return 33;
  return 0;
}

#if defined(VB_SELFTEST_NOISE)
int check_noise();
#endif
#if defined(VB_SELFTEST_MUX)
int check_mux();
#endif

}  // namespace

#if defined(VB_SELFTEST_NOISE) || defined(VB_SELFTEST_MUX)
#include "selftest_session.inc"
#endif

extern "C" __attribute__((export_name("vb_selftest"))) int vb_selftest() {
  if (int e = check_hex()) return e;
  if (int e = check_pairing()) return e;
  if (int e = check_primitives()) return e;
#if defined(VB_SELFTEST_NOISE)
  if (int e = check_noise()) return e;
#endif
#if defined(VB_SELFTEST_MUX)
  if (int e = check_mux()) return e;
#endif
  return 0;
}
