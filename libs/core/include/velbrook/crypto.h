// The four primitives the secure core rests on, and the random source.
//
// The core never implements a primitive itself. Natively they are OpenSSL's
// (backend/openssl.cpp); in the pages' WebAssembly module they are imported
// from the module's JavaScript glue. Every function reports success as a
// bool: an import can fail, and nothing may unwind through the core.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velbrook::crypto {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kHashLen = 32;

// out = X25519(priv, pub). Fails on an all-zero result (a low-order point).
bool x25519(std::uint8_t out[32], const std::uint8_t priv[32], const std::uint8_t pub[32]);

// out = X25519(priv, basepoint): the public half of a private key.
bool x25519_public(std::uint8_t out[32], const std::uint8_t priv[32]);

// AES-256-GCM. seal writes len bytes of ciphertext then the 16-byte tag to
// out (len + 16 bytes). open reads len bytes (ciphertext then tag, len >= 16)
// and writes len - 16 bytes of plaintext; it fails when the tag does not
// verify. in and out may be the same buffer.
bool aes256gcm_seal(const std::uint8_t key[32], const std::uint8_t nonce[12],
                    const std::uint8_t* ad, std::size_t ad_len,
                    const std::uint8_t* in, std::size_t len, std::uint8_t* out);
bool aes256gcm_open(const std::uint8_t key[32], const std::uint8_t nonce[12],
                    const std::uint8_t* ad, std::size_t ad_len,
                    const std::uint8_t* in, std::size_t len, std::uint8_t* out);

// SHA-256 of a || b (either may be empty). out may overlap a or b.
bool sha256(const std::uint8_t* a, std::size_t a_len,
            const std::uint8_t* b, std::size_t b_len, std::uint8_t out[32]);

// HMAC-SHA-256 under key of a || b. out may overlap key, a or b.
bool hmac_sha256(const std::uint8_t* key, std::size_t key_len,
                 const std::uint8_t* a, std::size_t a_len,
                 const std::uint8_t* b, std::size_t b_len, std::uint8_t out[32]);

// Fills out with bytes from the OS random source.
bool random_bytes(std::uint8_t* out, std::size_t len);

}  // namespace velbrook::crypto
