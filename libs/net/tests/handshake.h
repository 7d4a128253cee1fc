// One finished direct-link handshake between two fresh key pairs, for tests
// and benchmarks that need a session's two channels without a carrier.
#pragma once

#include <velbrook/noise.h>

#include <utility>

namespace velbrook::net::testing {

// The two transport channels of one finished direct-link handshake.
struct Channels {
  noise::Channel initiator;
  noise::Channel responder;
};
inline Channels handshake() {
  auto ik = noise::Keypair::generate();
  auto rk = noise::Keypair::generate();
  auto started = noise::Initiator::start_with(ik->private_key, rk->public_key,
                                              noise::direct_prologue(), {});
  auto accepted = noise::Responder::accept(rk->private_key, noise::direct_prologue(),
                                           started->hello);
  auto answered = std::move(accepted->responder).answer();
  auto ch = std::move(started->initiator).finish(answered->answer);
  return Channels{std::move(*ch), std::move(answered->channel)};
}

}  // namespace velbrook::net::testing
