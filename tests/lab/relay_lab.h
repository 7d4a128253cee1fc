// The direct path end to end in the network lab, as the program meets it:
// the test relay on the lab's public relay host (wss with the lab's test CA,
// every carried message held a while each way) with a STUN responder beside
// it, the computer in host b attached to the relay (picking up dials,
// answering the handshake, answering {"kind":"direct"} streams with the
// direct host and echoing every other stream), and this device in host a,
// which dials the computer through the relay with the real relay client.
// Both hosts sit behind their own NAT router.
//
//   if (auto why = velbrook::lab::relay_lab_unavailable()) GTEST_SKIP() << *why;
//   auto lab = velbrook::lab::RelayLab::up({.forward_delay_ms = 25});
//   ASSERT_TRUE(lab) << lab.error();
//   auto path = (*lab)->device_runtime().block_on(
//       p2p::try_direct_path((*lab)->device().weak(), (*lab)->device().route(),
//                            (*lab)->settings()));
//   (*lab)->close_on_device(path->connection);   // before the lab goes
//
// Each end runs on a runtime whose threads were started inside its host's
// namespace, so every socket either end makes lives in the lab; the attempt
// runs in normal mode and its candidates are the lab's addresses only. The
// relayed session's messages cross both routers to the relay host and back.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The relay helpers without their GoogleTest parts, so that benchmarks can
// use this header too.
#ifndef RELAYTEST_NO_GTEST
#define RELAYTEST_NO_GTEST
#endif

#include "lab.h"
#include "relay_host.h"

#include "velbrook/net/route.h"
#include "velbrook/net/session.h"
#include "velbrook/p2p/attempt.h"
#include "velbrook/p2p/supervision.h"
#include "velbrook/peers/direct_host.h"
#include "velbrook/relay/dial.h"
#include "velbrook/rt/rt.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velbrook::lab {

struct RelayLabOptions {
  int forward_delay_ms = 25;  // the relay holds each carried message this long, each way
  std::string nat_a = "eim";
  std::string nat_b = "eim";
};

// The STUN responder (tests/peers/stun/stun.js), found beside the lab.
inline std::string stun_js() {
  return (std::filesystem::path(script_path()).parent_path().parent_path() / "peers/stun/stun.js").string();
}

// Why the relay lab cannot be made here, or none.
inline std::optional<std::string> relay_lab_unavailable() {
  if (auto why = unavailable()) return why;
  if (!relaytest::relay_available()) return "the test relay needs node and its packages (npm ci in tests/peers/relay)";
  return std::nullopt;
}

class RelayLab {
 public:
  static constexpr const char* kHostId = "lab-computer";
  static constexpr const char* kGrant = "lab-grant";

  static Result<std::unique_ptr<RelayLab>, std::string> up(const RelayLabOptions& o = {}) {
    auto made = Lab::up({.nat_a = o.nat_a, .nat_b = o.nat_b});
    if (!made) return fail("lab: " + made.error());
    std::unique_ptr<RelayLab> l(new RelayLab(std::move(*made)));
    if (auto why = l->start(o)) return fail(std::move(*why));
    return l;
  }

  ~RelayLab() {
    if (device_) {
      device_->end();
      device_.reset();
    }
    host_.reset();
    device_rt_.reset();
    computer_rt_.reset();
    // lab_ goes last: it stops the relay and the STUN responder.
  }
  RelayLab(const RelayLab&) = delete;
  RelayLab& operator=(const RelayLab&) = delete;

  Lab& lab() { return lab_; }
  // This device's relayed session with the computer, on device_runtime().
  net::Session& device() { return *device_; }
  rt::Runtime& device_runtime() { return *device_rt_; }

  // The attempt's settings as the program makes them from the relay's host:
  // STUN on port 3478 of the relay host, normal (not loopback) mode.
  p2p::DirectSettings settings() const { return p2p::direct_settings({lab_.addr("relay")}); }

  // The computer's side of the session (its route), once it picked up.
  std::optional<rt::WatchReceiver<net::Route>> computer_route() {
    return host_->first_route();
  }
  // What the computer's last answered signalling stream came to
  // (peers::kHandedOver on success); empty while none has ended.
  std::string host_outcome() const {
    std::lock_guard<std::mutex> lock(outcome_->mutex);
    return outcome_->text;
  }

  // Closes a direct path's connection where it lives (the device's runtime).
  void close_on_device(std::shared_ptr<p2p::QuicConnection> c) {
    if (!c) return;
    (void)device_rt_->block_on([](std::shared_ptr<p2p::QuicConnection> q) -> rt::Awaitable<void> {
      q->close();
      co_return;
    }(std::move(c)));
  }

  std::string relay_log() const {
    std::ifstream in(relay_.log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  struct Outcome {
    std::mutex mutex;
    std::string text;
  };

  explicit RelayLab(Lab l) : lab_(std::move(l)) {}

  std::optional<std::string> start(const RelayLabOptions& o) {
    // STUN beside the relay.
    const std::string stun_log = "/tmp/" + lab_.name() + "-stun.log";
    std::remove(stun_log.c_str());
    auto stun = lab_.spawn(Host::relay, {"node", stun_js(), "--listen", lab_.addr("relay") + ":3478"}, stun_log);
    if (!stun) return "stun: " + stun.error();
    auto listening = wait_for_line(stun_log, "listening");
    std::remove(stun_log.c_str());
    if (!listening) return std::string("the STUN responder did not start");

    // The relay, wss with the lab's CA, holding each carried message.
    const std::string config = R"({"openHosts":true,"pickupTimeoutMs":20000,"forwardDelayMs":)" +
                               std::to_string(o.forward_delay_ms) + R"(,"hosts":{")" + kHostId +
                               R"(":{"dialTokens":[")" + kGrant + R"("]}}})";
    auto relay = lab_.start_relay(config);
    if (!relay) return "relay: " + relay.error();
    relay_ = std::move(*relay);
    std::ifstream ca(relay_.ca_file);
    std::stringstream ca_pem;
    ca_pem << ca.rdbuf();
    relay::ConnectOptions connect;
    connect.extra_ca = ca_pem.str();

    // Each end's runtime starts its threads inside its host's namespace.
    {
      auto in_a = NetnsScope::enter(lab_.ns(Host::a));
      if (!in_a) return in_a.error();
      device_rt_.emplace(rt::Runtime::Options{.worker_threads = 1});
    }
    {
      auto in_b = NetnsScope::enter(lab_.ns(Host::b));
      if (!in_b) return in_b.error();
      computer_rt_.emplace(rt::Runtime::Options{.worker_threads = 1});
    }

    // The computer attaches and answers the direct-path signalling.
    const auto device_key = relaytest::fresh_keys();
    const auto host_key = relaytest::fresh_keys();
    peers::DirectHostOptions direct;
    direct.loopback = false;
    direct.bind = boost::asio::ip::make_address("0.0.0.0");
    direct.stun = {lab_.addr("relay") + ":3478"};
    auto outcome = outcome_;
    relaytest::TestHost::StreamHandler streams =
        [direct, outcome](net::Accepted in, net::WeakCommandSender session) -> rt::Awaitable<void> {
      if (!peers::is_direct_greeting(in.first)) {
        co_await relaytest::TestHost::echo(std::move(in));
        co_return;
      }
      auto text = co_await peers::answer_direct(std::move(in.stream), std::move(session), direct);
      std::lock_guard<std::mutex> lock(outcome->mutex);
      outcome->text = std::move(text);
    };
    host_.emplace(computer_rt_->executor(), relay_.url, kHostId, host_key,
                  std::vector<noise::Key>{device_key.public_key}, relay::RelaySessionOptions{}, false,
                  connect, std::move(streams));
    auto attached = computer_rt_->block_on(host_->ready());
    if (!attached || !*attached) return "the computer did not attach to the relay: " + relay_log();

    // This device dials it with the relay client.
    relay::RelayDial dial;
    dial.relay = relay_.url;
    dial.host_id = kHostId;
    dial.dial_token = kGrant;
    dial.payload = {'{', '}'};
    dial.device_key = device_key.private_key;
    dial.host_key = host_key.public_key;
    relay::DialOptions options;
    options.connect = connect;
    auto dialed = device_rt_->block_on_for(relay::dial_relays(dial, {}, options), std::chrono::seconds(20));
    if (!dialed) return "the dial did not finish";
    if (!*dialed) return "dial: " + dialed->error().to_string();
    device_.emplace(std::move((*dialed)->session));
    return std::nullopt;
  }

  Lab lab_;
  Relay relay_;
  std::optional<rt::Runtime> device_rt_;
  std::optional<rt::Runtime> computer_rt_;
  std::optional<relaytest::TestHost> host_;
  std::optional<net::Session> device_;
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

}  // namespace velbrook::lab
