// A remote computer for the relay client's tests: the relay host of
// tests/peers (attach, pick-up, the responder's handshake with the relay
// prologue) letting in only the device keys it knows, with a session whose
// streams echo what they receive (the greeting first), or go to a handler
// of the test's when it gives one.
#pragma once

#include "relay_support.h"

#include <velbrook/peers/relay_host.h>
#include <velbrook/net/session.h>
#include <velbrook/noise.h>
#include <velbrook/relay/carrier.h>
#include <velbrook/relay/connection.h>
#include <velbrook/rt/rt.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <mutex>
#include <string>
#include <vector>

namespace relaytest {

using velbrook::rt::Awaitable;
namespace net = velbrook::net;
namespace noise = velbrook::noise;
namespace relay = velbrook::relay;
namespace rt = velbrook::rt;

inline noise::Keypair fresh_keys() { return *noise::Keypair::generate(); }

class TestHost {
 public:
  // Takes over each stream the device opens (greeting in `first`), with the
  // session's weak command sender; none: every stream is echoed.
  using StreamHandler = std::function<Awaitable<void>(net::Accepted, net::WeakCommandSender)>;

  TestHost(rt::Executor ex, std::string relay_url, std::string host_id, noise::Keypair key,
           std::vector<noise::Key> devices, relay::RelaySessionOptions session = {},
           bool raw_echo = false, relay::ConnectOptions connect = {}, StreamHandler streams = {})
      : st_(std::make_shared<State>()) {
    st_->streams = std::move(streams);
    velbrook::peers::RelayHostConfig c;
    c.relay = std::move(relay_url);
    c.host_id = std::move(host_id);
    c.key = key;
    c.admit = [devices = std::move(devices)](const noise::Key& k, std::span<const std::uint8_t>) {
      return std::find(devices.begin(), devices.end(), k) != devices.end();
    };
    c.connect = std::move(connect);
    c.session = std::move(session);
    // A spare pick-up socket, so that a dial waits for no connection of ours.
    c.spare = true;
    velbrook::peers::RelayHostHandlers h;
    auto st = st_;
    if (raw_echo) {
      h.on_raw = [st](relay::RelaySocket sock, std::string) {
        auto strand = sock.executor();
        st->keep(rt::spawn(strand, echo_raw(std::move(sock))));
      };
    } else {
      h.on_session = [ex, st](velbrook::peers::HostSession in) {
        std::lock_guard<std::mutex> lock(st->mutex);
        st->sessions.push_back(std::move(in.session));
        st->tasks.push_back(rt::spawn(ex, echo_streams(ex, &st->sessions.back(), st)));
      };
    }
    host_.emplace(ex, std::move(c), std::move(h));
  }
  ~TestHost() {
    host_.reset();
    std::lock_guard<std::mutex> lock(st_->mutex);
    st_->tasks.clear();
    st_->sessions.clear();
  }

  // The route of the first session picked up, once there is one.
  std::optional<rt::WatchReceiver<net::Route>> first_route() {
    std::lock_guard<std::mutex> lock(st_->mutex);
    if (st_->sessions.empty()) return std::nullopt;
    return st_->sessions.front().route();
  }

  // What a stream gets without a handler: its greeting back, then every
  // data message echoed.
  static Awaitable<void> echo(net::Accepted in) {
    auto greeted = co_await in.stream.write(in.first);
    if (!greeted) co_return;
    for (;;) {
      auto ev = co_await in.stream.recv();
      if (!ev) co_return;
      auto* d = std::get_if<net::StreamData>(&*ev);
      if (!d) co_return;
      in.stream.consumed(d->bytes.size());
      auto wrote = co_await in.stream.write(std::move(d->bytes));
      if (!wrote) co_return;
    }
  }

  int picked_up() const { return host_->picked_up(); }
  int refused() const { return host_->refused(); }
  // Waits (on the real clock, up to 5 s) until the host is attached.
  Awaitable<bool> ready() { return host_->ready(); }

 private:
  struct State {
    StreamHandler streams;
    std::mutex mutex;
    std::deque<net::Session> sessions;  // references stay valid
    std::vector<rt::Task<void>> tasks;
    void keep(rt::Task<void> t) {
      std::lock_guard<std::mutex> lock(mutex);
      tasks.push_back(std::move(t));
    }
  };

  // Accepts through the session held in st->sessions.
  static Awaitable<void> echo_streams(rt::Executor ex, net::Session* s, std::shared_ptr<State> st) {
    for (;;) {
      auto in = co_await s->accept();
      if (!in) co_return;
      if (st->streams) st->keep(rt::spawn(ex, st->streams(std::move(*in), s->weak())));
      else st->keep(rt::spawn(ex, echo(std::move(*in))));
    }
  }

  // Reads and writes at the same time, as a session's two tasks do.
  static Awaitable<void> echo_raw(relay::RelaySocket s) {
    auto sock = std::make_shared<relay::RelaySocket>(std::move(s));
    auto [tx, rx] = rt::unbounded_channel<std::vector<std::uint8_t>>();
    auto writer = rt::spawn(sock->executor(), raw_writer(sock, std::move(rx)));
    for (;;) {
      auto ev = co_await sock->read();
      if (ev.kind == relay::WsEvent::Kind::Text) continue;
      if (ev.kind != relay::WsEvent::Kind::Binary) break;
      (void)tx.send(std::move(ev.bytes));
    }
  }
  static Awaitable<void> raw_writer(std::shared_ptr<relay::RelaySocket> sock,
                                    rt::Receiver<std::vector<std::uint8_t>> rx) {
    while (auto m = co_await rx.recv()) {
      auto wrote = co_await sock->write_binary(*m);
      if (!wrote) co_return;
    }
  }

  std::shared_ptr<State> st_;
  std::optional<velbrook::peers::RelayHost> host_;
};

}  // namespace relaytest
