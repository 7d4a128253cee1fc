// The core's primitives in the pages' WebAssembly module.
//
// The module implements no primitive itself: each one is a function that the
// module imports from its JavaScript glue ("./velbrook_wasm_bg.js"), which
// runs it on views of the module's memory. Every import answers a status:
// 0 when it did its work, anything else when it failed. Pointers are offsets
// into the module's memory and lengths are byte counts.
//
//   vb_x25519(out, priv, pub)                       out = X25519(priv, pub)
//   vb_x25519_public(out, priv)                     out = X25519(priv, 9)
//   vb_aes_gcm_seal(key, nonce, ad, ad_len, in, len, out)
//       AES-256-GCM; writes len bytes of ciphertext then the 16-byte tag
//   vb_aes_gcm_open(key, nonce, ad, ad_len, in, len, out)
//       reads len bytes (ciphertext then tag) and writes len - 16 bytes;
//       fails when the tag does not verify
//   vb_sha256(a, a_len, b, b_len, out)              SHA-256 of a || b
//   vb_hmac_sha256(key, key_len, a, a_len, b, b_len, out)
//                                                   HMAC-SHA-256 of a || b
//   vb_random_fill(out, len)                        crypto.getRandomValues
//
// An output region may overlap an input region (seal and open work in
// place, the hashes may write over their input): each glue function must
// read all of its input before it writes any output. Checks that the core relies
// on (the all-zero X25519 result, the lengths) are made here as well, so
// they hold whatever the glue does.
#include <climits>
#include <cstddef>
#include <cstdint>

#include "velbrook/crypto.h"

#define VB_IMPORT(name) \
  __attribute__((import_module("./velbrook_wasm_bg.js"), import_name(name)))

extern "C" {
VB_IMPORT("vb_x25519")
int vb_x25519(std::uint8_t* out, const std::uint8_t* priv, const std::uint8_t* pub);
VB_IMPORT("vb_x25519_public")
int vb_x25519_public(std::uint8_t* out, const std::uint8_t* priv);
VB_IMPORT("vb_aes_gcm_seal")
int vb_aes_gcm_seal(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* ad,
                    std::size_t ad_len, const std::uint8_t* in, std::size_t len, std::uint8_t* out);
VB_IMPORT("vb_aes_gcm_open")
int vb_aes_gcm_open(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* ad,
                    std::size_t ad_len, const std::uint8_t* in, std::size_t len, std::uint8_t* out);
VB_IMPORT("vb_sha256")
int vb_sha256(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b, std::size_t b_len,
              std::uint8_t* out);
VB_IMPORT("vb_hmac_sha256")
int vb_hmac_sha256(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* a,
                   std::size_t a_len, const std::uint8_t* b, std::size_t b_len, std::uint8_t* out);
VB_IMPORT("vb_random_fill")
int vb_random_fill(std::uint8_t* out, std::size_t len);
}

namespace velbrook::crypto {
namespace {

bool all_zero(const std::uint8_t* p, std::size_t n) {
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

void wipe(std::uint8_t* p, std::size_t n) {
  volatile std::uint8_t* v = p;
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

// The glue sees lengths as 32-bit numbers; a null pointer with a length
// would point at the start of memory.
bool region_ok(const std::uint8_t* p, std::size_t n) {
  return n <= static_cast<std::size_t>(INT32_MAX) && (p != nullptr || n == 0);
}

}  // namespace

bool x25519(std::uint8_t out[32], const std::uint8_t priv[32], const std::uint8_t pub[32]) {
  if (vb_x25519(out, priv, pub) != 0 || all_zero(out, kKeyLen)) {
    wipe(out, kKeyLen);
    return false;
  }
  return true;
}

bool x25519_public(std::uint8_t out[32], const std::uint8_t priv[32]) {
  return vb_x25519_public(out, priv) == 0;
}

bool aes256gcm_seal(const std::uint8_t key[32], const std::uint8_t nonce[12],
                    const std::uint8_t* ad, std::size_t ad_len,
                    const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  if (!region_ok(ad, ad_len) || !region_ok(in, len) || len > INT32_MAX - kTagLen) return false;
  return vb_aes_gcm_seal(key, nonce, ad, ad_len, in, len, out) == 0;
}

bool aes256gcm_open(const std::uint8_t key[32], const std::uint8_t nonce[12],
                    const std::uint8_t* ad, std::size_t ad_len,
                    const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  if (len < kTagLen || !region_ok(ad, ad_len) || !region_ok(in, len)) return false;
  if (vb_aes_gcm_open(key, nonce, ad, ad_len, in, len, out) != 0) {
    wipe(out, len - kTagLen);
    return false;
  }
  return true;
}

bool sha256(const std::uint8_t* a, std::size_t a_len,
            const std::uint8_t* b, std::size_t b_len, std::uint8_t out[32]) {
  if (!region_ok(a, a_len) || !region_ok(b, b_len)) return false;
  return vb_sha256(a, a_len, b, b_len, out) == 0;
}

bool hmac_sha256(const std::uint8_t* key, std::size_t key_len,
                 const std::uint8_t* a, std::size_t a_len,
                 const std::uint8_t* b, std::size_t b_len, std::uint8_t out[32]) {
  if (!region_ok(key, key_len) || !region_ok(a, a_len) || !region_ok(b, b_len)) return false;
  return vb_hmac_sha256(key, key_len, a, a_len, b, b_len, out) == 0;
}

bool random_bytes(std::uint8_t* out, std::size_t len) {
  if (!region_ok(out, len)) return false;
  return vb_random_fill(out, len) == 0;
}

}  // namespace velbrook::crypto
