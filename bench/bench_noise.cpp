// Speed of the Noise channel against the primitives it rests on.
//
//   noise.handshake_vs_dh: a whole IK handshake, both sides, from private
//     keys (8 Diffie-Hellman operations, 2 ephemeral key generations, 2
//     public keys) costs at most 1.15x twelve calls of the backend's X25519.
//   noise.transport_vs_evp: Channel encrypt + decrypt of 60000-byte messages
//     reaches at least 0.90x the throughput of OpenSSL's EVP AES-256-GCM
//     sealing and opening the same buffers.
#include <openssl/evp.h>

#include <chrono>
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

using Clock = std::chrono::steady_clock;

double ns_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// Every iteration times one of each side of a comparison in turn, so that
// the load of a shared machine falls on both alike; the counters hold the
// mean time of each side.
void BM_HandshakeAndDh(benchmark::State& state) {
  const noise::Key device = key_of(1), host = key_of(2);
  const noise::Key host_public = noise::Keypair::from_private(host).value().public_key;
  noise::Key priv[12], pub[12];
  for (int i = 0; i < 12; ++i) {
    priv[i] = key_of(static_cast<std::uint8_t>(10 + i));
    pub[i] = noise::Keypair::from_private(key_of(static_cast<std::uint8_t>(40 + i)))
                 .value()
                 .public_key;
  }
  double handshake_ns = 0, dh_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto st = noise::Initiator::start_with(device, host_public, noise::direct_prologue(), {});
    auto acc = noise::Responder::accept(host, noise::direct_prologue(), st->hello);
    auto ans = std::move(acc->responder).answer();
    auto ch = std::move(st->initiator).finish(ans->answer);
    handshake_ns += ns_since(t0);
    if (!ch) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(ch);

    std::uint8_t out[32];
    t0 = Clock::now();
    for (int i = 0; i < 12; ++i) {
      if (!velbrook::crypto::x25519(out, priv[i].data(), pub[i].data()))
        state.SkipWithError("x25519 failed");
      benchmark::DoNotOptimize(out);
    }
    dh_ns += ns_since(t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["handshake_ns"] = handshake_ns / n;
  state.counters["x25519_x12_ns"] = dh_ns / n;
}
BENCHMARK(BM_HandshakeAndDh)->Name("handshake_vs_dh");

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

// Raw EVP AES-256-GCM with its key set once, sealing and opening the same
// buffers: the most the channel could reach.
struct Evp {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  std::uint64_t counter = 0;
  std::vector<std::uint8_t> sealed = std::vector<std::uint8_t>(kMessage + 16);
  std::vector<std::uint8_t> opened = std::vector<std::uint8_t>(kMessage);

  explicit Evp(const noise::Key& key) {
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  }
  ~Evp() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  bool round(const std::vector<std::uint8_t>& msg) {
    std::uint8_t iv[12] = {};
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    ++counter;
    int n = 0;
    return EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_EncryptUpdate(enc, sealed.data(), &n, msg.data(), static_cast<int>(kMessage)) ==
               1 &&
           EVP_EncryptFinal_ex(enc, sealed.data() + kMessage, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + kMessage) == 1 &&
           EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(), static_cast<int>(kMessage)) ==
               1 &&
           EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + kMessage) == 1 &&
           EVP_DecryptFinal_ex(dec, opened.data() + kMessage, &n) == 1;
  }
};

void BM_TransportAndEvp(benchmark::State& state) {
  Pair p = channels();
  Evp evp(key_of(3));
  const std::vector<std::uint8_t> msg(kMessage, 0x5a);
  double channel_ns = 0, evp_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto sealed = p.a.encrypt(msg);
    auto opened = p.b.decrypt(*sealed);
    channel_ns += ns_since(t0);
    if (!opened || opened->size() != kMessage) state.SkipWithError("transport failed");
    benchmark::DoNotOptimize(opened->data());

    t0 = Clock::now();
    bool ok = evp.round(msg);
    evp_ns += ns_since(t0);
    if (!ok) state.SkipWithError("EVP failed");
    benchmark::DoNotOptimize(evp.opened.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["channel_ns"] = channel_ns / n;
  state.counters["evp_ns"] = evp_ns / n;
  state.counters["channel_MBps"] = kMessage / (channel_ns / n) * 1e3;
  state.counters["evp_MBps"] = kMessage / (evp_ns / n) * 1e3;
}
BENCHMARK(BM_TransportAndEvp)->Name("transport_vs_evp");

}  // namespace

int main(int argc, char** argv) {
  auto r = velbrook::bench::run_all(argc, argv);
  bool ok = true;
  auto counter = [&](const char* bench, const char* name) {
    auto b = r.find(bench);
    if (b == r.end()) return 0.0;
    auto c = b->second.counters.find(name);
    return c == b->second.counters.end() ? 0.0 : c->second;
  };
  const double hs = counter("handshake_vs_dh", "handshake_ns");
  const double dh = counter("handshake_vs_dh", "x25519_x12_ns");
  ok &= velbrook::bench::goal("noise.handshake_vs_dh", dh > 0 ? hs / dh : 1e9, "<=", 1.15);
  const double ch = counter("transport_vs_evp", "channel_ns");
  const double evp = counter("transport_vs_evp", "evp_ns");
  // Throughput ratio: the channel's bytes per second over EVP's.
  ok &= velbrook::bench::goal("noise.transport_vs_evp", ch > 0 ? evp / ch : 0, ">=", 0.90);
  return ok ? 0 : 1;
}
