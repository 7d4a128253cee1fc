// The desktop program. Until its window and modules exist, it shows that the
// secure core works: an in-process handshake between an initiator and a
// responder over the direct prologue, then one message each way.
#include <cstdio>
#include <string_view>

#include "velbrook/noise.h"

namespace {

namespace noise = velbrook::noise;

int fail(const char* step, const noise::Error& e) {
  std::fprintf(stderr, "velbrook: %s: %s\n", step, e.message().c_str());
  return 1;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

int main() {
  auto host = noise::Keypair::generate();
  if (!host) return fail("host key", host.error());
  auto device = noise::Keypair::generate();
  if (!device) return fail("device key", device.error());

  auto started = noise::Initiator::start_with(device->private_key, host->public_key,
                                              noise::direct_prologue(), {});
  if (!started) return fail("hello", started.error());
  auto accepted =
      noise::Responder::accept(host->private_key, noise::direct_prologue(), started->hello);
  if (!accepted) return fail("accept", accepted.error());
  if (accepted->initiator_key != device->public_key) {
    std::fprintf(stderr, "velbrook: accept: the initiator's key does not match\n");
    return 1;
  }
  auto answered = std::move(accepted->responder).answer();
  if (!answered) return fail("answer", answered.error());
  auto channel = std::move(started->initiator).finish(answered->answer);
  if (!channel) return fail("finish", channel.error());
  noise::Channel& responder = answered->channel;

  int ok = 0;
  const std::string_view ping = "ping", pong = "pong";
  auto m1 = channel->encrypt(bytes(ping));
  if (!m1) return fail("encrypt", m1.error());
  auto p1 = responder.decrypt(*m1);
  if (!p1) return fail("decrypt", p1.error());
  ok += std::string_view(reinterpret_cast<const char*>(p1->data()), p1->size()) == ping;
  auto m2 = responder.encrypt(bytes(pong));
  if (!m2) return fail("encrypt", m2.error());
  auto p2 = channel->decrypt(*m2);
  if (!p2) return fail("decrypt", p2.error());
  ok += std::string_view(reinterpret_cast<const char*>(p2->data()), p2->size()) == pong;
  if (ok != 2) {
    std::fprintf(stderr, "velbrook: a message came back changed\n");
    return 1;
  }

  std::printf("velbrook %s: secure session over the direct prologue: handshake %zu+%zu bytes, "
              "%d messages ok\n",
              VELBROOK_VERSION, started->hello.size(), answered->answer.size(), ok);
  return 0;
}
