// The responder's side of a handshake fed with arbitrary bytes.
//
// The first byte picks the shape: even, the rest is a hello as it might
// arrive from anyone; odd, a real initiator writes a hello (ephemeral key and
// payload from the input), the responder accepts and answers it, and the
// rest of the input is offered to both channels as transport messages.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "velbrook/noise.h"

namespace noise = velbrook::noise;

namespace {

noise::Key fixed_key(std::uint8_t seed) {
  noise::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed ^ (i * 29));
  return k;
}

const noise::Key kHost = fixed_key(0x5c);
const noise::Key kDevice = fixed_key(0xa3);

void check(bool ok) {
  if (!ok) std::abort();
}

void accept_raw(std::span<const std::uint8_t> hello) {
  auto acc = noise::Responder::accept(kHost, noise::direct_prologue(), hello);
  if (!acc) {
    check(acc.error().kind == noise::Error::Kind::Noise);
    return;
  }
  // Without the host's key nobody can write a hello that verifies; if one
  // does, the rest of the handshake must still hold together.
  auto ans = std::move(acc->responder).answer();
  check(ans.has_value() && ans->answer.size() == noise::ANSWER_LEN);
}

void full_session(std::span<const std::uint8_t> in) {
  noise::Key eph{};
  const std::size_t n = in.size() < eph.size() ? in.size() : eph.size();
  if (n) std::memcpy(eph.data(), in.data(), n);
  in = in.subspan(n);
  std::size_t payload_len = 0;
  if (!in.empty()) {
    payload_len = in[0] % (noise::MAX_HELLO_PAYLOAD + 1);
    in = in.subspan(1);
  }
  if (payload_len > in.size()) payload_len = in.size();
  auto payload = in.first(payload_len);
  in = in.subspan(payload_len);

  auto kp = noise::Keypair::from_private(kHost);
  check(kp.has_value());
  auto st = noise::testing::start_with_ephemeral(kDevice, kp->public_key,
                                                 noise::direct_prologue(), payload, eph);
  if (!st) {
    // Only a low-order ephemeral can fail here, and clamping makes none.
    check(st.error().kind == noise::Error::Kind::Noise);
    return;
  }
  check(st->hello.size() == noise::HELLO_OVERHEAD + payload.size());
  auto acc = noise::Responder::accept(kHost, noise::direct_prologue(), st->hello);
  check(acc.has_value());
  check(acc->payload.size() == payload.size() &&
        std::equal(payload.begin(), payload.end(), acc->payload.begin()));
  auto ans = std::move(acc->responder).answer();
  check(ans.has_value());
  auto ch = std::move(st->initiator).finish(ans->answer);
  check(ch.has_value());

  // Forged transport messages never open and never move the channel on.
  auto forged = ans->channel.decrypt(in);
  check(!forged.has_value());
  check(ans->channel.receive_nonce() == 0);
  // A real one of the same bytes opens.
  if (in.size() <= noise::MAX_PLAINTEXT) {
    auto sealed = ch->encrypt(in);
    check(sealed.has_value());
    auto opened = ans->channel.decrypt(*sealed);
    check(opened.has_value() && opened->size() == in.size() &&
          std::equal(in.begin(), in.end(), opened->begin()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data, size);
  if (in[0] & 1) full_session(in.subspan(1));
  else accept_raw(in.subspan(1));
  return 0;
}
