// Speed of the Noise channel against the primitives it rests on.
//
//   noise.handshake_vs_dh: a whole IK handshake, both sides, from private
//     keys (8 Diffie-Hellman operations, 2 ephemeral key generations, 2
//     public keys) costs at most 1.15x twelve calls of the backend's X25519.
//   noise.transport_vs_evp: Channel encrypt + decrypt of 60000-byte messages
//     reaches at least 0.90x the throughput of OpenSSL's EVP AES-256-GCM
//     sealing and opening the same buffers.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "goal.h"
#include "velbrook/crypto.h"
#include "velbrook/noise.h"

namespace noise = velbrook::noise;

namespace {

constexpr std::size_t kMessage = 60000;

noise::Key key_of(std::uint8_t seed) {
  noise::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 11 * i);
  return k;
}

void BM_Handshake(benchmark::State& state) {
  const noise::Key device = key_of(1), host = key_of(2);
  const noise::Key host_public = noise::Keypair::from_private(host).value().public_key;
  for (auto _ : state) {
    auto st = noise::Initiator::start_with(device, host_public, noise::direct_prologue(), {});
    auto acc = noise::Responder::accept(host, noise::direct_prologue(), st->hello);
    auto ans = std::move(acc->responder).answer();
    auto ch = std::move(st->initiator).finish(ans->answer);
    if (!ch) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(ch);
  }
}
BENCHMARK(BM_Handshake)->Name("handshake");

void BM_TwelveX25519(benchmark::State& state) {
  noise::Key priv[12], pub[12];
  for (int i = 0; i < 12; ++i) {
    priv[i] = key_of(static_cast<std::uint8_t>(10 + i));
    pub[i] = noise::Keypair::from_private(key_of(static_cast<std::uint8_t>(40 + i)))
                 .value()
                 .public_key;
  }
  std::uint8_t out[32];
  for (auto _ : state) {
    for (int i = 0; i < 12; ++i) {
      if (!velbrook::crypto::x25519(out, priv[i].data(), pub[i].data()))
        state.SkipWithError("x25519 failed");
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_TwelveX25519)->Name("x25519_x12");

struct Pair {
  noise::Channel a;
  noise::Channel b;
};

Pair channels() {
  const noise::Key device = key_of(1), host = key_of(2);
  const noise::Key host_public = noise::Keypair::from_private(host).value().public_key;
  auto st = noise::Initiator::start_with(device, host_public, noise::direct_prologue(), {});
  auto acc = noise::Responder::accept(host, noise::direct_prologue(), st->hello);
  auto ans = std::move(acc->responder).answer();
  auto ch = std::move(st->initiator).finish(ans->answer);
  return Pair{std::move(ch).value(), std::move(ans->channel)};
}

void BM_ChannelTransport(benchmark::State& state) {
  Pair p = channels();
  const std::vector<std::uint8_t> msg(kMessage, 0x5a);
  for (auto _ : state) {
    auto sealed = p.a.encrypt(msg);
    auto opened = p.b.decrypt(*sealed);
    if (!opened || opened->size() != kMessage) state.SkipWithError("transport failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}
BENCHMARK(BM_ChannelTransport)->Name("channel_transport");

void BM_EvpTransport(benchmark::State& state) {
  const noise::Key key = key_of(3);
  std::vector<std::uint8_t> msg(kMessage, 0x5a), sealed(kMessage + 16), opened(kMessage);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::uint8_t iv[12] = {};
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    ++counter;
    int n = 0;
    bool ok = EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv) == 1 &&
              EVP_EncryptUpdate(enc, sealed.data(), &n, msg.data(), static_cast<int>(kMessage)) ==
                  1 &&
              EVP_EncryptFinal_ex(enc, sealed.data() + kMessage, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + kMessage) == 1 &&
              EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv) == 1 &&
              EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(),
                                static_cast<int>(kMessage)) == 1 &&
              EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + kMessage) == 1 &&
              EVP_DecryptFinal_ex(dec, opened.data() + kMessage, &n) == 1;
    if (!ok) state.SkipWithError("EVP failed");
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}
BENCHMARK(BM_EvpTransport)->Name("evp_transport");

}  // namespace

int main(int argc, char** argv) {
  auto r = velbrook::bench::run_all(argc, argv);
  bool ok = true;
  if (r.count("handshake") && r.count("x25519_x12")) {
    ok &= velbrook::bench::goal("noise.handshake_vs_dh",
                                r["handshake"].real_ns / r["x25519_x12"].real_ns, "<=", 1.15);
  } else {
    std::printf("goal noise.handshake_vs_dh 0 <= 1.15 missed\n");
    ok = false;
  }
  if (r.count("channel_transport") && r.count("evp_transport")) {
    ok &= velbrook::bench::goal("noise.transport_vs_evp",
                                r["channel_transport"].bytes_per_second /
                                    r["evp_transport"].bytes_per_second,
                                ">=", 0.90);
  } else {
    std::printf("goal noise.transport_vs_evp 0 >= 0.90 missed\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
