// The stand-in service's sessions: every connection on attach.sock runs the
// direct-link handshake as the responder with the host key and then a
// session as side 1; each stream the client opens is served by its
// greeting: {"kind":"control"} by the control protocol (control.h), and
// {"kind":"port","port":N} by joining it to 127.0.0.1:N, {"kind":"term",...}
// by a terminal of the list on a pseudo-terminal (terminal.h), and
// {"kind":"direct"} by the direct-path signalling (peers/direct_host.h). Any
// other stream is reset with "not supported".
//
// Remote mode: while config.json names a relay and a host id, the server
// stays attached to each of this computer's relays (config.json and
// relays.json) as that host, with its host token, and serves the sessions
// that come through them like those of attach.sock. Through a relay only
// known devices (devices.json), a live pairing claim (the device is then
// added) or the grant of the knobs get in. Only loopback relays are used
// unless the knobs say otherwise.
//
// The status the control streams report lives in a watch that the home
// folder's watch (inotify: write_atomic renames files into place) and the
// coming and going of sessions keep current; every control stream that got
// a "local" reply is pushed each change.
//
//   Server server(paths, knobs, host_keys, log);
//   co_await rt::race(server.serve(acceptor), server.watch_home());
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/json/value.h"
#include "velbrook/net/direct.h"
#include "velbrook/net/session.h"
#include "velbrook/noise.h"
#include "velbrook/peers/relay_host.h"
#include "velbrook/relay/connection.h"
#include "velbrook/rt/rt.h"
#include "velbrook/service/paths.h"
#include "velbrook/service/status.h"
#include "velbrook/standin/control.h"
#include "velbrook/standin/knobs.h"

namespace velbrook::standin {

using UnixSocket = rt::asio::local::stream_protocol::socket;
using UnixAcceptor = rt::asio::local::stream_protocol::acceptor;
using LogFn = std::function<void(std::string_view)>;

struct ServerOptions {
  net::DirectOptions direct{};  // the hello deadline and the session's timings
  relay::ConnectOptions relay{};                 // the relay connections' timings
  std::chrono::milliseconds relay_retry{1'000};  // attach again after a loss
};

// Whether the process at the other end of a connected Unix socket runs as
// this process's user.
bool same_user(int fd);

class Server {
 public:
  Server(service::Paths paths, Knobs knobs, noise::Keypair host, LogFn log,
         ServerOptions options = {});

  // Accepts and serves connections until it is cancelled; connections of
  // another user are closed at once.
  rt::Awaitable<void> serve(UnixAcceptor& acceptor);
  // Serves one connected client.
  rt::Awaitable<void> connection(UnixSocket socket);
  // Follows the home folder until it is cancelled.
  rt::Awaitable<void> watch_home();
  // Reads the files again and publishes the status when it changed.
  void refresh();

  service::Local status() const;

  // Remote mode from now on, on this executor; refresh() then follows
  // config.json. stop_remote() ends the relay links and their sessions.
  void start_remote(rt::Executor ex);
  rt::Awaitable<void> stop_remote();
  // Whether a device may come in through a relay; a live pairing claim
  // adds it to devices.json first (and the pairing is used up).
  bool admit(const noise::Key& device, std::span<const std::uint8_t> payload);

 private:
  struct ControlShared;
  rt::Awaitable<void> serve_session(net::Session session, noise::Key initiator);
  rt::Awaitable<void> stream(net::SessionStream s, std::vector<std::uint8_t> first,
                             net::WeakCommandSender session);
  void update_remote();
  void publish();
  Knobs shown() const;
  rt::Awaitable<void> control(net::SessionStream s);
  rt::Awaitable<void> port(net::SessionStream s, std::uint16_t port);
  static rt::Awaitable<bool> send(ControlShared& sh, std::string text);
  static rt::Awaitable<void> push_local(std::shared_ptr<ControlShared> sh,
                                        rt::WatchReceiver<service::Local> rx, LocalAnswer how);
  static rt::Awaitable<void> push_terms(std::shared_ptr<ControlShared> sh,
                                        rt::WatchReceiver<json::Array> rx);

  service::Paths paths_;
  Knobs knobs_;
  noise::Keypair host_;
  LogFn log_;
  ServerOptions options_;
  std::string host_name_;
  std::multiset<std::string> here_;  // initiator keys of the sessions that are up
  rt::WatchSender<service::Local> status_;
  rt::WatchSender<json::Array> terms_;
  // Remote mode; last, so that they go first.
  std::optional<rt::Executor> ex_;
  std::string remote_for_;  // what the relay links were made for
  std::string attach_error_;
  std::vector<std::unique_ptr<peers::RelayHost>> relays_;
  std::vector<rt::Task<void>> relayed_;  // the sessions that came through them
};

}  // namespace velbrook::standin
