// The computer's side of a relay: it attaches to the relay as the host of
// one host id, picks up every dial the relay tells it of, answers the Noise
// handshake as the responder with its host key and the relay prologue (host
// id, connection id), lets in only the devices `admit` takes, and hands each
// session it starts (side 1) to its owner. A refused device gets a close
// frame instead of an answer.
//
//   peers::RelayHostConfig c{.relay = "ws://127.0.0.1:7000", .host_id = "box",
//                            .host_token = token, .key = host_keys, .admit = admit};
//   peers::RelayHost host(ex, std::move(c), {.on_session = [](peers::HostSession s) { ... }});
//   co_await host.ready();
//
// With `spare` set the host keeps one pick-up socket open at the relay while
// attached: the relay hands it the next dial at once (its first message is
// the ready notice), and a new spare opens once that dial is answered, so a
// dial waits for no connection of ours. Dials that find no spare are
// announced and picked up one by one as before.
//
// With `retry` set the host attaches again that long after its attach
// socket failed or ended; the relay keeps sessions already picked up.
// Destroying the host stops the attach and every pick-up still running;
// sessions handed over belong to their owner. The host token is sent only
// as the Authorization header and never shown.
#pragma once

#include "velbrook/net/direct.h"
#include "velbrook/net/session.h"
#include "velbrook/noise.h"
#include "velbrook/relay/carrier.h"
#include "velbrook/relay/connection.h"
#include "velbrook/relay/socket.h"
#include "velbrook/rt/rt.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velbrook::peers {

struct RelayHostConfig {
  std::string relay;                      // the relay's address
  std::string host_id;
  std::optional<std::string> host_token;  // Authorization for attach and pick-up
  // The dial tokens this host takes, named to the relay on every attach.
  std::vector<std::string> dial_tokens;
  noise::Keypair key{};                   // the host key pair
  net::Authorize admit;                   // who may come in; none: nobody
  relay::ConnectOptions connect{};
  relay::RelaySessionOptions session{};
  // From pick-up to the device's hello.
  std::chrono::milliseconds hello{15'000};
  // Attach again this long after the attach socket went; 0: attach once.
  std::chrono::milliseconds retry{0};
  // Keep a spare pick-up socket open while attached.
  bool spare = false;
};

struct HostSession {
  net::Session session;     // side 1
  noise::Key initiator{};   // the device's static key
  std::string conn;         // the relay's connection id
};

struct RelayHostHandlers {
  // Each session that came in. Called on the host's executor.
  std::function<void(HostSession)> on_session;
  // When set, dials are picked up without a handshake: the accept socket
  // goes here as it is (the relay's ready notice still unread, unless the
  // dial came on a spare).
  std::function<void(relay::RelaySocket, std::string conn)> on_raw;
  // The attach socket came up (true), or went or could not be opened
  // (false, with the reason; once per try).
  std::function<void(bool up, std::string_view why)> on_attach;
  // One line per event worth a log; never holds a token.
  std::function<void(std::string_view)> log;
};

class RelayHost {
 public:
  RelayHost(rt::Executor ex, RelayHostConfig config, RelayHostHandlers handlers);
  ~RelayHost();
  RelayHost(const RelayHost&) = delete;
  RelayHost& operator=(const RelayHost&) = delete;

  // How often the relay confirmed an attach, how many dials were picked up
  // (and admitted, unless raw), how many devices were refused.
  int attached() const;
  int picked_up() const;
  int refused() const;
  // Whether the attach socket is up now.
  bool is_attached() const;

  // Waits on the real clock until the first attach is confirmed.
  rt::Awaitable<bool> ready(std::chrono::milliseconds limit = std::chrono::seconds(5));

  struct Shared;

 private:
  std::shared_ptr<Shared> sh_;
  rt::Task<void> main_;
};

}  // namespace velbrook::peers
