#include "velbrook/peers/relay_host.h"

#include "velbrook/json/reader.h"
#include "velbrook/json/writer.h"

#include <mutex>
#include <utility>
#include <vector>

namespace velbrook::peers {
namespace {

using rt::Awaitable;
namespace asio = rt::asio;

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

struct Admitted {
  noise::Channel channel;
  noise::Key initiator{};
};

}  // namespace

struct RelayHost::Shared {
  RelayHostConfig config;
  RelayHostHandlers handlers;
  rt::Executor ex;
  std::atomic<int> attached{0};
  std::atomic<int> picked_up{0};
  std::atomic<int> refused{0};
  std::atomic<bool> up{false};
  std::mutex mutex;
  std::vector<rt::Task<void>> tasks;  // the pick-ups and the spare
  bool stopped = false;               // under mutex: no new tasks

  // Runs `work` as one of the host's tasks, unless the host is going.
  void keep(rt::Awaitable<void> work) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return;
    std::erase_if(tasks, [](const rt::Task<void>& k) { return k.is_finished(); });
    tasks.push_back(rt::spawn(ex, std::move(work)));
  }

  void log(std::string_view line) const {
    if (handlers.log) handlers.log(line);
  }
  void attach_changed(bool now, std::string_view why) {
    if (up.exchange(now) == now && now) return;
    if (handlers.on_attach) handlers.on_attach(now, why);
  }
  std::string url(std::string_view path, std::string_view key, std::string_view value) const {
    return config.relay + std::string(path) + "?" + std::string(key) + "=" +
           relay::percent_encode(value);
  }
};

namespace {

using Shared = RelayHost::Shared;

// Reads until the device's hello (text messages are the relay's: its ready
// notice and keepalives), then answers it or refuses it. Runs on the
// socket's strand.
Awaitable<std::optional<Admitted>> respond(std::shared_ptr<Shared> sh, relay::RelaySocket& sock,
                                           std::string conn) {
  for (;;) {
    auto ev = co_await sock.read();
    if (ev.kind == relay::WsEvent::Kind::Text) continue;
    if (ev.kind != relay::WsEvent::Kind::Binary) co_return std::nullopt;
    auto prologue = noise::prologue(sh->config.host_id, conn);
    if (!prologue) co_return std::nullopt;
    auto accepted = noise::Responder::accept(sh->config.key.private_key, *prologue, ev.bytes);
    const bool let_in = accepted && sh->config.admit &&
                        sh->config.admit(accepted->initiator_key, accepted->payload);
    if (!let_in) {
      sh->refused.fetch_add(1);
      sh->log(accepted ? "refused a device" : "a dial's hello did not read");
      co_await sock.close(1000, "not accepted");
      co_return std::nullopt;
    }
    const noise::Key initiator = accepted->initiator_key;
    auto answered = std::move(accepted->responder).answer();
    if (!answered) co_return std::nullopt;
    auto sent = co_await sock.write_binary(answered->answer);
    if (!sent) co_return std::nullopt;
    co_return Admitted{std::move(answered->channel), initiator};
  }
}

void open_spare(std::shared_ptr<Shared> sh);

// Serves a picked-up connection; `then_spare`: it came on the spare, whose
// successor opens once the device is answered or turned away.
Awaitable<void> answer(std::shared_ptr<Shared> sh, relay::RelaySocket s, std::string conn,
                       bool then_spare) {
  std::optional<relay::RelaySocket> sock(std::move(s));
  if (sh->handlers.on_raw) {
    sh->picked_up.fetch_add(1);
    if (then_spare) open_spare(sh);
    sh->handlers.on_raw(std::move(*sock), std::move(conn));
    co_return;
  }
  auto strand = sock->executor();
  auto admitted = co_await rt::with_deadline(
      sh->config.connect.the_clock(), relay::run_on(strand, respond(sh, *sock, conn)),
      rt::Clock::duration(sh->config.hello));
  if (then_spare) open_spare(sh);
  if (!admitted) {
    sh->log("a dial sent no hello in time");
    co_return;
  }
  if (!*admitted) co_return;
  sh->picked_up.fetch_add(1);
  auto session = relay::relay_session(sh->ex, std::move(*sock), std::move((*admitted)->channel),
                                      sh->config.session, 1);
  if (sh->handlers.on_session)
    sh->handlers.on_session(HostSession{std::move(session), (*admitted)->initiator, std::move(conn)});
}

Awaitable<void> pick_up(std::shared_ptr<Shared> sh, std::string conn) {
  auto sock = co_await relay::relay_connect(sh->url("/v1/accept", "conn", conn),
                                            sh->config.host_token, sh->config.connect);
  if (!sock) {
    sh->log("picking up a dial: " + sock.error().to_string());
    co_return;
  }
  co_await answer(sh, std::move(*sock), std::move(conn), false);
}

// A spare pick-up socket: it waits for the relay's ready notice of the next
// dial. One that cannot be opened leaves the host with announced dials.
Awaitable<void> spare(std::shared_ptr<Shared> sh) {
  auto sock = co_await relay::relay_connect(sh->url("/v1/accept", "host", sh->config.host_id),
                                            sh->config.host_token, sh->config.connect);
  if (!sock) {
    sh->log("opening a spare pick-up: " + sock.error().to_string());
    co_return;
  }
  auto strand = sock->executor();
  auto ready = co_await relay::run_on(strand, sock->read());
  if (ready.kind != relay::WsEvent::Kind::Text) co_return;
  auto v = json::parse(std::string(ready.bytes.begin(), ready.bytes.end()));
  const auto* conn = v && v->is_object() ? v->find("conn") : nullptr;
  if (!conn || !conn->is_string()) co_return;
  co_await answer(sh, std::move(*sock), conn->as_string(), true);
}

void open_spare(std::shared_ptr<Shared> sh) {
  auto* raw = sh.get();
  raw->keep(spare(std::move(sh)));
}

// The attach socket's messages, until it ends. Runs on its strand.
Awaitable<void> serve(std::shared_ptr<Shared> sh, relay::RelaySocket sock) {
  for (;;) {
    auto ev = co_await sock.read();
    if (ev.kind != relay::WsEvent::Kind::Text) co_return;
    auto v = json::parse(std::string(ev.bytes.begin(), ev.bytes.end()));
    if (!v || !v->is_object()) continue;
    const auto* t = v->find("t");
    if (!t || !t->is_string()) continue;
    if (t->as_string() == "attached") {
      if (!sh->config.dial_tokens.empty()) {
        json::Array tokens;
        for (const auto& k : sh->config.dial_tokens) tokens.emplace_back(k);
        json::Object o;
        o.set("t", "tokens");
        o.set("tokens", std::move(tokens));
        if (!co_await sock.write_text(json::to_text(json::Value(std::move(o))))) co_return;
      }
      if (sh->config.spare) open_spare(sh);
      sh->attached.fetch_add(1);
      sh->attach_changed(true, "");
    } else if (t->as_string() == "dial") {
      const auto* conn = v->find("conn");
      if (!conn || !conn->is_string()) continue;
      sh->keep(pick_up(sh, conn->as_string()));
    }
  }
}

Awaitable<void> attach(std::shared_ptr<Shared> sh) {
  for (;;) {
    auto sock = co_await relay::relay_connect(sh->url("/v1/host", "host", sh->config.host_id),
                                              sh->config.host_token, sh->config.connect);
    std::string why;
    if (sock) {
      auto strand = sock->executor();
      co_await relay::run_on(strand, serve(sh, std::move(*sock)));
      why = "the relay closed the attach connection";
    } else {
      why = sock.error().to_string();
    }
    sh->attach_changed(false, why);
    if (sh->config.retry.count() <= 0) co_return;
    co_await sh->config.connect.the_clock().sleep(sh->config.retry);
  }
}

}  // namespace

RelayHost::RelayHost(rt::Executor ex, RelayHostConfig config, RelayHostHandlers handlers)
    : sh_(std::make_shared<Shared>()) {
  sh_->config = std::move(config);
  sh_->config.relay = without_trailing_slashes(std::move(sh_->config.relay));
  sh_->handlers = std::move(handlers);
  sh_->ex = ex;
  main_ = rt::spawn(ex, attach(sh_));
}

RelayHost::~RelayHost() {
  main_ = {};
  std::vector<rt::Task<void>> tasks;
  {
    std::lock_guard<std::mutex> lock(sh_->mutex);
    sh_->stopped = true;
    tasks = std::move(sh_->tasks);
  }
  tasks.clear();
}

int RelayHost::attached() const { return sh_->attached.load(); }
int RelayHost::picked_up() const { return sh_->picked_up.load(); }
int RelayHost::refused() const { return sh_->refused.load(); }
bool RelayHost::is_attached() const { return sh_->up.load(); }

Awaitable<bool> RelayHost::ready(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (sh_->attached.load() == 0 && std::chrono::steady_clock::now() < until)
    co_await rt::steady_clock().sleep(std::chrono::milliseconds(10));
  co_return sh_->attached.load() > 0;
}

}  // namespace velbrook::peers
