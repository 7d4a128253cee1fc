// A remote computer for the relay client's tests: it attaches to a test
// relay as a host, keeps a spare pick-up socket open there (and picks up
// announced dials too), answers the Noise handshake as the
// responder with its host key and the relay prologue (host id, connection
// id), accepts only the device keys it knows, and then runs a session whose
// streams echo what they receive (the greeting first).
#pragma once

#include "relay_support.h"

#include <velbrook/json/reader.h>
#include <velbrook/net/session.h>
#include <velbrook/noise.h>
#include <velbrook/relay/carrier.h>
#include <velbrook/relay/connection.h>
#include <velbrook/rt/rt.h>


#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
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
  struct State {
    std::string relay;
    std::string host_id;
    noise::Keypair key;
    std::vector<noise::Key> devices;
    relay::RelaySessionOptions session;
    // Echo byte messages as they come, without a handshake or session.
    bool raw_echo = false;
    relay::ConnectOptions connect;  // for the attach and every pick-up
    // Keep one spare pick-up socket open while attached, so that a dial
    // needs no connection of ours to be picked up.
    bool spare = true;
    std::mutex mutex;
    std::deque<net::Session> sessions;  // references stay valid
    std::vector<rt::Task<void>> tasks;
    std::atomic<int> attached{0};
    std::atomic<int> picked_up{0};
    std::atomic<int> refused{0};
  };

  TestHost(rt::Executor ex, std::string relay_url, std::string host_id, noise::Keypair key,
           std::vector<noise::Key> devices, relay::RelaySessionOptions session = {},
           bool raw_echo = false, relay::ConnectOptions connect = {})
      : ex_(ex), st_(std::make_shared<State>()) {
    st_->raw_echo = raw_echo;
    st_->connect = std::move(connect);
    st_->relay = std::move(relay_url);
    st_->host_id = std::move(host_id);
    st_->key = key;
    st_->devices = std::move(devices);
    st_->session = std::move(session);
    main_ = rt::spawn(ex_, attach(ex_, st_));
  }
  ~TestHost() {
    main_ = {};
    std::lock_guard<std::mutex> lock(st_->mutex);
    st_->tasks.clear();
    st_->sessions.clear();
  }

  State& state() { return *st_; }
  // Waits (on the real clock, up to 5 s) until the host is attached.
  Awaitable<bool> ready() {
    for (int i = 0; i < 500 && st_->attached.load() == 0; ++i)
      co_await rt::steady_clock().sleep(std::chrono::milliseconds(10));
    co_return st_->attached.load() > 0;
  }

 private:
  static std::string text_of(const relay::WsEvent& ev) {
    return std::string(ev.bytes.begin(), ev.bytes.end());
  }

  static Awaitable<void> attach(rt::Executor ex, std::shared_ptr<State> st) {
    auto sock = co_await relay::relay_connect(
        st->relay + "/v1/host?host=" + relay::percent_encode(st->host_id), std::nullopt,
        st->connect);
    if (!sock) co_return;
    auto strand = sock->executor();
    co_await relay::run_on(strand, serve(ex, st, std::move(*sock)));
  }

  static Awaitable<void> serve(rt::Executor ex, std::shared_ptr<State> st, relay::RelaySocket sock) {
    for (;;) {
      auto ev = co_await sock.read();
      if (ev.kind != relay::WsEvent::Kind::Text) co_return;
      auto v = velbrook::json::parse(text_of(ev));
      if (!v || !v->is_object()) continue;
      const auto* t = v->find("t");
      if (!t || !t->is_string()) continue;
      if (t->as_string() == "attached") {
        if (st->spare) open_spare(ex, st);
        st->attached.fetch_add(1);
      }
      if (t->as_string() == "dial") {
        const auto* conn = v->find("conn");
        if (!conn || !conn->is_string()) continue;
        auto task = rt::spawn(ex, pick_up(ex, st, conn->as_string()));
        std::lock_guard<std::mutex> lock(st->mutex);
        st->tasks.push_back(std::move(task));
      }
    }
  }

  // The Noise responder over the accept socket, on that socket's strand;
  // a channel when the device may come in.
  static Awaitable<std::optional<noise::Channel>> respond(std::shared_ptr<State> st,
                                                         relay::RelaySocket& sock,
                                                         std::string conn, bool ready_read) {
    if (!ready_read) {
      auto ready = co_await sock.read();
      if (ready.kind != relay::WsEvent::Kind::Text) co_return std::nullopt;
    }
    for (;;) {
      auto ev = co_await sock.read();
      if (ev.kind == relay::WsEvent::Kind::Text) continue;
      if (ev.kind != relay::WsEvent::Kind::Binary) co_return std::nullopt;
      auto prologue = noise::prologue(st->host_id, conn);
      auto accepted = noise::Responder::accept(st->key.private_key, *prologue, ev.bytes);
      bool known = accepted && std::find(st->devices.begin(), st->devices.end(),
                                         accepted->initiator_key) != st->devices.end();
      if (!known) {
        st->refused.fetch_add(1);
        co_await sock.close(1000, "not accepted");
        co_return std::nullopt;
      }
      auto answered = std::move(accepted->responder).answer();
      if (!answered) co_return std::nullopt;
      auto sent = co_await sock.write_binary(answered->answer);
      if (!sent) co_return std::nullopt;
      co_return std::move(answered->channel);
    }
  }

  static Awaitable<void> pick_up(rt::Executor ex, std::shared_ptr<State> st, std::string conn) {
    auto sock = co_await relay::relay_connect(
        st->relay + "/v1/accept?conn=" + relay::percent_encode(conn), std::nullopt, st->connect);
    if (!sock) co_return;
    co_await answer(ex, st, std::move(*sock), std::move(conn), false, false);
  }

  static void open_spare(rt::Executor ex, std::shared_ptr<State> st) {
    auto task = rt::spawn(ex, spare(ex, st));
    std::lock_guard<std::mutex> lock(st->mutex);
    st->tasks.push_back(std::move(task));
  }

  // A spare pick-up socket: the relay hands it the next dial with its ready
  // message; once that dial is answered the next spare opens.
  static Awaitable<void> spare(rt::Executor ex, std::shared_ptr<State> st) {
    auto sock = co_await relay::relay_connect(
        st->relay + "/v1/accept?host=" + relay::percent_encode(st->host_id), std::nullopt,
        st->connect);
    if (!sock) co_return;
    auto& s = *sock;
    auto ready = co_await relay::run_on(s.executor(), s.read());
    if (ready.kind != relay::WsEvent::Kind::Text) co_return;
    auto v = velbrook::json::parse(text_of(ready));
    const auto* conn = v && v->is_object() ? v->find("conn") : nullptr;
    if (!conn || !conn->is_string()) co_return;
    co_await answer(ex, st, std::move(*sock), conn->as_string(), true, true);
  }

  // Serves a picked-up connection (its ready message read already or not).
  static Awaitable<void> answer(rt::Executor ex, std::shared_ptr<State> st, relay::RelaySocket s,
                                std::string conn, bool ready_read, bool then_spare) {
    auto sock = std::optional<relay::RelaySocket>(std::move(s));
    if (st->raw_echo) {
      st->picked_up.fetch_add(1);
      if (then_spare) open_spare(ex, st);
      auto strand = sock->executor();
      co_await relay::run_on(strand, echo_raw(std::move(*sock)));
      co_return;
    }
    auto channel = co_await relay::run_on(sock->executor(), respond(st, *sock, conn, ready_read));
    if (then_spare) open_spare(ex, st);
    if (!channel) co_return;
    st->picked_up.fetch_add(1);
    auto session = relay::relay_session(ex, std::move(*sock), std::move(*channel), st->session, 1);
    std::lock_guard<std::mutex> lock(st->mutex);
    st->sessions.push_back(std::move(session));
    st->tasks.push_back(rt::spawn(ex, echo_streams(ex, &st->sessions.back(), st)));
  }

  // Accepts through the session held in st->sessions.
  static Awaitable<void> echo_streams(rt::Executor ex, net::Session* s, std::shared_ptr<State> st) {
    for (;;) {
      auto in = co_await s->accept();
      if (!in) co_return;
      auto task = rt::spawn(ex, echo(std::move(*in)));
      std::lock_guard<std::mutex> lock(st->mutex);
      st->tasks.push_back(std::move(task));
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

  rt::Executor ex_;
  std::shared_ptr<State> st_;
  rt::Task<void> main_;
};

}  // namespace relaytest
