// The core's primitives on OpenSSL 3.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>

#include "velbrook/crypto.h"

namespace velbrook::crypto {
namespace {

// One AES-256-GCM context per thread and direction, reused for every
// message. A channel seals every message under the same key, so the key
// schedule is kept and only the nonce is set while the key stays the same.
struct GcmCtx {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint8_t key[32] = {};
  bool keyed = false;
  ~GcmCtx() {
    OPENSSL_cleanse(key, sizeof key);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }

  // Ready for one message under key and nonce, or nullptr.
  EVP_CIPHER_CTX* start(const std::uint8_t k[32], const std::uint8_t nonce[12], int enc) {
    if (!cipher || !ctx) return nullptr;
    const bool same = keyed && CRYPTO_memcmp(key, k, 32) == 0;
    if (same) {
      if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, enc) == 1) return ctx;
    }
    keyed = false;
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, k, nonce, enc) != 1) return nullptr;
    std::memcpy(key, k, 32);
    keyed = true;
    return ctx;
  }
  // After a failure the context is set up from scratch next time.
  bool failed() {
    keyed = false;
    return false;
  }
};

GcmCtx& seal_ctx() {
  thread_local GcmCtx c;
  return c;
}

GcmCtx& open_ctx() {
  thread_local GcmCtx c;
  return c;
}

// Likewise one digest context and one fetched SHA-256 per thread: a
// handshake hashes a few dozen times, and an implicit fetch per digest
// costs as much as the digest itself.
struct DigestCtx {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestCtx() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

DigestCtx& digest_ctx() {
  thread_local DigestCtx d;
  return d;
}

// SHA-256 of up to three parts into out, on the thread's context.
bool digest3(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b, std::size_t b_len,
             const std::uint8_t* c, std::size_t c_len, std::uint8_t out[32]) {
  DigestCtx& d = digest_ctx();
  unsigned int len = 0;
  return d.md && d.ctx && EVP_DigestInit_ex(d.ctx, d.md, nullptr) == 1 &&
         (a_len == 0 || EVP_DigestUpdate(d.ctx, a, a_len) == 1) &&
         (b_len == 0 || EVP_DigestUpdate(d.ctx, b, b_len) == 1) &&
         (c_len == 0 || EVP_DigestUpdate(d.ctx, c, c_len) == 1) &&
         EVP_DigestFinal_ex(d.ctx, out, &len) == 1 && len == 32;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

bool x25519(std::uint8_t out[32], const std::uint8_t priv[32], const std::uint8_t pub[32]) {
  EVP_PKEY* sk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub, 32);
  EVP_PKEY_CTX* ctx = sk ? EVP_PKEY_CTX_new(sk, nullptr) : nullptr;
  std::size_t len = 32;
  // OpenSSL itself refuses an all-zero shared secret; the check below holds
  // the same rule for any backend.
  bool ok = sk && pk && ctx && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, pk) == 1 && EVP_PKEY_derive(ctx, out, &len) == 1 &&
            len == 32 && !all_zero(out, 32);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pk);
  EVP_PKEY_free(sk);
  if (!ok) std::memset(out, 0, 32);
  return ok;
}

bool x25519_public(std::uint8_t out[32], const std::uint8_t priv[32]) {
  EVP_PKEY* sk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
  std::size_t len = 32;
  bool ok = sk && EVP_PKEY_get_raw_public_key(sk, out, &len) == 1 && len == 32;
  EVP_PKEY_free(sk);
  return ok;
}

bool aes256gcm_seal(const std::uint8_t key[32], const std::uint8_t nonce[12],
                    const std::uint8_t* ad, std::size_t ad_len,
                    const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  if (!fits_int(ad_len) || !fits_int(len)) return false;
  GcmCtx& g = seal_ctx();
  EVP_CIPHER_CTX* ctx = g.start(key, nonce, 1);
  if (!ctx) return g.failed();
  int n = 0;
  if (ad_len && EVP_EncryptUpdate(ctx, nullptr, &n, ad, static_cast<int>(ad_len)) != 1)
    return g.failed();
  if (len && EVP_EncryptUpdate(ctx, out, &n, in, static_cast<int>(len)) != 1) return g.failed();
  if (EVP_EncryptFinal_ex(ctx, out + len, &n) != 1) return g.failed();
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + len) != 1) return g.failed();
  return true;
}

bool aes256gcm_open(const std::uint8_t key[32], const std::uint8_t nonce[12],
                    const std::uint8_t* ad, std::size_t ad_len,
                    const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  if (len < kTagLen || !fits_int(ad_len) || !fits_int(len)) return false;
  const std::size_t body = len - kTagLen;
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, in + body, kTagLen);  // in may alias out
  GcmCtx& g = open_ctx();
  EVP_CIPHER_CTX* ctx = g.start(key, nonce, 0);
  if (!ctx) return g.failed();
  int n = 0;
  bool ok = (ad_len == 0 ||
             EVP_DecryptUpdate(ctx, nullptr, &n, ad, static_cast<int>(ad_len)) == 1) &&
            (body == 0 || EVP_DecryptUpdate(ctx, out, &n, in, static_cast<int>(body)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + body, &n) == 1;
  if (!ok) {
    // No unverified plaintext is left behind.
    if (body) OPENSSL_cleanse(out, body);
    return g.failed();
  }
  return true;
}

bool sha256(const std::uint8_t* a, std::size_t a_len,
            const std::uint8_t* b, std::size_t b_len, std::uint8_t out[32]) {
  std::uint8_t h[32];
  if (!digest3(a, a_len, b, b_len, nullptr, 0, h)) return false;
  std::memcpy(out, h, 32);  // out may alias an input
  return true;
}

bool hmac_sha256(const std::uint8_t* key, std::size_t key_len,
                 const std::uint8_t* a, std::size_t a_len,
                 const std::uint8_t* b, std::size_t b_len, std::uint8_t out[32]) {
  // HMAC by its definition over SHA-256, so that the one-shot digest is the
  // only thing asked of the library.
  std::uint8_t k[64] = {};
  if (key_len > 64) {
    if (!digest3(key, key_len, nullptr, 0, nullptr, 0, k)) return false;
  } else if (key_len) {
    std::memcpy(k, key, key_len);
  }
  std::uint8_t ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  std::uint8_t inner[32], mac[32];
  bool ok = digest3(ipad, 64, a, a_len, b, b_len, inner) &&
            digest3(opad, 64, inner, 32, nullptr, 0, mac);
  if (ok) std::memcpy(out, mac, 32);  // out may alias an input
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  OPENSSL_cleanse(inner, sizeof inner);
  return ok;
}

bool random_bytes(std::uint8_t* out, std::size_t len) {
  while (len) {
    int chunk = len > (1u << 20) ? (1 << 20) : static_cast<int>(len);
    if (RAND_bytes(out, chunk) != 1) return false;
    out += chunk;
    len -= static_cast<std::size_t>(chunk);
  }
  return true;
}

}  // namespace velbrook::crypto
