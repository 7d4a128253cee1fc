#include "velbrook/standin/server.h"

#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include <openssl/crypto.h>

#include "velbrook/hex.h"
#include "velbrook/pairing.h"
#include "velbrook/peers/direct_host.h"
#include "velbrook/service/config.h"
#include "velbrook/service/devices.h"
#include "velbrook/service/pending.h"
#include "velbrook/service/places.h"
#include "velbrook/json/reader.h"
#include "velbrook/net/parts.h"
#include "velbrook/service/definition.h"
#include "velbrook/standin/status.h"
#include "velbrook/standin/terminal.h"

namespace velbrook::standin {
namespace {

namespace asio = rt::asio;
using rt::Awaitable;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Reads and drops whatever comes until the client goes.
Awaitable<void> drain(UnixSocket& socket) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), tuple);
    if (ec) co_return;
  }
}

// The files whose change can change what the service reports.
bool watched_file(std::string_view name) {
  return name == "settings.json" || name == "devices.json" || name == "config.json" ||
         name == "standin.json";
}

// Whether a batch of inotify events names one of the watched files.
bool names_watched_file(const char* buf, std::size_t n) {
  bool hit = false;
  for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
    inotify_event ev;
    std::memcpy(&ev, buf + at, sizeof ev);
    if (ev.len > 0 && at + sizeof ev + ev.len <= n)
      hit = hit || watched_file(std::string_view(buf + at + sizeof ev, ::strnlen(buf + at + sizeof ev, ev.len)));
    at += sizeof ev + ev.len;
  }
  return hit;
}

Awaitable<void> stream_to_socket(net::SessionStream& s, asio::ip::tcp::socket& socket) {
  while (auto ev = co_await s.recv()) {
    auto* d = std::get_if<net::StreamData>(&*ev);
    if (!d) break;
    const std::size_t n = d->bytes.size();
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(d->bytes), tuple);
    if (ec) co_return;
    s.consumed(n);
  }
  rt::ErrorCode ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

Awaitable<void> socket_to_stream(net::StreamWriter writer, asio::ip::tcp::socket& socket) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), tuple);
    if (ec) co_return;
    auto r = co_await writer.write(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
    if (!r) co_return;
  }
}

}  // namespace

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

struct Server::ControlShared {
  net::StreamWriter writer;
  rt::Mutex lock;  // one whole message (all its parts) at a time
  ControlStream state;
};

Server::Server(service::Paths paths, Knobs knobs, noise::Keypair host, LogFn log,
               ServerOptions options)
    : paths_(std::move(paths)),
      knobs_(std::move(knobs)),
      host_(host),
      log_(std::move(log)),
      options_(options),
      host_name_(service::host_name()) {
  std::vector<std::string> problems;
  auto [status_tx, status_rx] = rt::watch(read_local(paths_, knobs_, here_, &problems));
  status_ = std::move(status_tx);
  auto [terms_tx, terms_rx] = rt::watch(knobs_.terms);
  terms_ = std::move(terms_tx);
  for (const auto& p : problems) log_(p);
}

service::Local Server::status() const { return *status_.borrow(); }

void Server::refresh() {
  if (auto k = load_knobs(paths_)) {
    // What a running service can change while it runs; the version, the
    // handshake and the start stay as the start found them.
    knobs_.local = k->local;
    knobs_.connected = k->connected;
    knobs_.relay_error = k->relay_error;
    knobs_.terms = k->terms;
  } else {
    log_(k.error());
  }
  publish();
  terms_.send(knobs_.terms);
  update_remote();
}

Knobs Server::shown() const {
  Knobs k = knobs_;
  for (const auto& r : relays_) k.connected = k.connected || r->is_attached();
  if (k.relay_error.empty() && !k.connected) k.relay_error = attach_error_;
  return k;
}

void Server::publish() { status_.send(read_local(paths_, shown(), here_)); }

void Server::start_remote(rt::Executor ex) {
  ex_ = ex;
  update_remote();
}

Awaitable<void> Server::stop_remote() {
  ex_.reset();
  relays_.clear();
  auto sessions = std::move(relayed_);
  for (auto& t : sessions) t.abort();
  for (auto& t : sessions) co_await t.finished();
}

void Server::update_remote() {
  if (!ex_) return;
  std::vector<std::string> relays;
  std::string want;
  std::optional<service::Config> config;
  if (auto c = service::load_config(paths_); c && c->has_value() && !(*c)->relay.empty() &&
                                             !(*c)->host_id.empty()) {
    config = std::move(**c);
    service::Places places(config->relay, config->host_id, service::read_saved_relays(paths_));
    relays = service::Places::list(places.state());
    want = config->host_id + '\n' + config->host_token;
    for (const auto& r : relays) want += '\n' + r;
  }
  if (want == remote_for_) return;
  remote_for_ = std::move(want);
  relays_.clear();
  attach_error_.clear();
  relay::ConnectOptions connect = options_.relay;
  if (!knobs_.relay_ca.empty() && !relays.empty()) {
    auto pem = platform::system_files().read(knobs_.relay_ca);
    if (!pem) {
      log_("not attaching: cannot read the relay CA " + knobs_.relay_ca);
      return;
    }
    connect.extra_ca = std::move(*pem);
  }
  for (const auto& address : relays) {
    auto parsed = relay::parse_relay_address(address);
    if (!parsed) {
      log_("not attaching to " + address + ": " + parsed.error());
      continue;
    }
    if (!knobs_.relay_anywhere && !relay::is_loopback_host(parsed->host)) {
      log_("not attaching to " + address + ": only loopback relays without \"relay_anywhere\"");
      continue;
    }
    peers::RelayHostConfig c;
    c.relay = address;
    c.host_id = config->host_id;
    c.host_token = config->host_token;
    if (config->dial_token) c.dial_tokens.push_back(*config->dial_token);
    c.key = host_;
    c.admit = [this](const noise::Key& k, std::span<const std::uint8_t> p) { return admit(k, p); };
    c.connect = connect;
    c.session.session = options_.direct.session;
    c.hello = options_.direct.timings.hello;
    c.retry = options_.relay_retry;
    peers::RelayHostHandlers h;
    h.on_session = [this](peers::HostSession in) {
      std::erase_if(relayed_, [](const rt::Task<void>& t) { return t.is_finished(); });
      relayed_.push_back(rt::spawn(*ex_, serve_session(std::move(in.session), in.initiator)));
    };
    h.on_attach = [this, address](bool up, std::string_view why) {
      // Each change once: a relay that stays away is not logged every try.
      const std::string now = up ? std::string() : std::string(why);
      if (up || now != attach_error_)
        log_(up ? "attached to " + address : "not attached to " + address + ": " + now);
      attach_error_ = now;
      publish();
    };
    h.log = log_;
    relays_.push_back(std::make_unique<peers::RelayHost>(*ex_, std::move(c), std::move(h)));
  }
  publish();
}

bool Server::admit(const noise::Key& device, std::span<const std::uint8_t> payload) {
  auto devices = service::read_devices(paths_);
  if (devices) {
    for (const auto& d : *devices)
      if (hex::decode_key(d.public_key) == device) return true;
  } else {
    log_(devices.error().display());
  }
  if (!knobs_.grant.empty() && payload.size() == knobs_.grant.size() &&
      CRYPTO_memcmp(payload.data(), knobs_.grant.data(), payload.size()) == 0) {
    log_("a device came in with the grant");
    return true;
  }
  auto claim = pairing::Claim::decode(payload);
  if (!claim) return false;
  if (!service::pending_is_live(paths_, claim->secret)) {
    log_("refused a pairing claim: no such pairing is live");
    return false;
  }
  // A devices.json that does not read is never written over.
  if (!devices) return false;
  devices->push_back(service::Device{claim->label, hex::encode(device), service::unix_seconds(), 0});
  if (auto wrote = service::write_devices(paths_, *devices); !wrote) {
    log_("cannot add the device: " + wrote.error().display());
    return false;
  }
  service::end_pending(paths_, claim->secret);
  log_("paired " + claim->label);
  publish();
  return true;
}

Awaitable<void> Server::serve(UnixAcceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<rt::Task<void>> connections;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors, say: a pause instead of a spin.
      log_("accept: " + ec.message());
      co_await rt::steady_clock().sleep(std::chrono::milliseconds(100));
      continue;
    }
    if (!same_user(socket.native_handle())) {
      log_("closed a connection from another user");
      continue;
    }
    std::erase_if(connections, [](const rt::Task<void>& t) { return t.is_finished(); });
    connections.push_back(rt::spawn(ex, connection(std::move(socket))));
  }
}

Awaitable<void> Server::connection(UnixSocket socket) {
  switch (knobs_.handshake) {
    case Handshake::close: {
      // Its side ends at once; what the client sends is read and dropped,
      // so that the client sees the end rather than a reset.
      rt::ErrorCode ignored;
      socket.shutdown(UnixSocket::shutdown_send, ignored);
      co_await drain(socket);
      co_return;
    }
    case Handshake::silent:
      co_await drain(socket);
      co_return;
    case Handshake::garbage: {
      (void)co_await net::read_frame(socket);
      const net::Message junk(48, 0x5a);
      (void)co_await net::write_frame(socket, junk);
      co_await drain(socket);
      co_return;
    }
    case Handshake::answer:
    case Handshake::refuse:
      break;
  }
  // Every initiator key is welcome: the socket's mode and the peer's user
  // are what admit a client here.
  const bool refuse = knobs_.handshake == Handshake::refuse;
  const net::Authorize authorize = [refuse](const noise::Key&, std::span<const std::uint8_t>) {
    return !refuse;
  };
  auto accepted = co_await net::accept_direct(std::move(socket), host_.private_key, authorize,
                                              options_.direct);
  if (!accepted) {
    log_("a client's handshake failed: " + accepted.error().to_string());
    co_return;
  }
  co_await serve_session(std::move(accepted->session), accepted->initiator_key);
}

Awaitable<void> Server::serve_session(net::Session session, noise::Key initiator) {
  const std::string key = hex::encode(initiator);
  here_.insert(key);
  publish();
  struct Leave {
    Server* s;
    std::string key;
    ~Leave() {
      if (auto it = s->here_.find(key); it != s->here_.end()) s->here_.erase(it);
      s->publish();
    }
  } leave{this, key};

  auto ex = co_await asio::this_coro::executor;
  std::vector<rt::Task<void>> streams;
  while (auto a = co_await session.accept()) {
    std::erase_if(streams, [](const rt::Task<void>& t) { return t.is_finished(); });
    streams.push_back(
        rt::spawn(ex, stream(std::move(a->stream), std::move(a->first), session.weak())));
  }
}

Awaitable<void> Server::stream(net::SessionStream s, std::vector<std::uint8_t> first,
                               net::WeakCommandSender session) {
  if (peers::is_direct_greeting(first)) {
    peers::DirectHostOptions o;
    o.bind = asio::ip::make_address(knobs_.direct_bind);
    // Loopback candidates only, unless the knobs bind elsewhere.
    o.loopback = o.bind.is_loopback();
    const std::string outcome = co_await peers::answer_direct(std::move(s), std::move(session), o);
    log_("direct path: " + outcome);
    co_return;
  }
  auto greeting = json::parse(text_of(first));
  const json::Value* kind = greeting ? greeting->find("kind") : nullptr;
  if (kind && kind->is_string() && kind->as_string() == "control") {
    co_await control(std::move(s));
    co_return;
  }
  if (kind && kind->is_string() && kind->as_string() == "port") {
    const json::Value* p = greeting->find("port");
    if (!p || !p->is_number() || p->as_number().kind() != json::Number::Kind::u64 ||
        p->as_number().as_u64() == 0 || p->as_number().as_u64() > 65535) {
      s.reset("bad port");
      co_return;
    }
    co_await port(std::move(s), static_cast<std::uint16_t>(p->as_number().as_u64()));
    co_return;
  }
  if (kind && kind->is_string() && kind->as_string() == "term") {
    auto request = read_term_greeting(*greeting);
    if (!request) {
      s.reset(request.error());
      co_return;
    }
    for (const auto& entry : knobs_.terms) {
      const json::Value* id = entry.find("id");
      if (!id || !id->is_string() || id->as_string() != request->term) continue;
      auto command = term_command(entry);
      if (command.empty()) break;
      co_await serve_terminal(std::move(s), std::move(*request), std::move(command));
      co_return;
    }
    s.reset("no such terminal");
    co_return;
  }
  s.reset("not supported");
}

Awaitable<bool> Server::send(ControlShared& sh, std::string text) {
  auto messages = split_message(text, sh.state.parts());
  auto guard = co_await sh.lock.lock();
  for (auto& m : messages) {
    auto r = co_await sh.writer.write(std::move(m));
    if (!r) co_return false;
  }
  co_return true;
}

Awaitable<void> Server::push_local(std::shared_ptr<ControlShared> sh,
                                   rt::WatchReceiver<service::Local> rx, LocalAnswer how) {
  while (co_await rx.changed()) {
    const service::Local now = rx.get();
    if (!co_await send(*sh, local_push(now, how))) co_return;
  }
}

Awaitable<void> Server::push_terms(std::shared_ptr<ControlShared> sh,
                                   rt::WatchReceiver<json::Array> rx) {
  while (co_await rx.changed()) {
    const json::Array now = rx.get();
    if (!co_await send(*sh, terms_push(now))) co_return;
  }
}

Awaitable<void> Server::control(net::SessionStream s) {
  auto ex = co_await asio::this_coro::executor;
  auto sh = std::make_shared<ControlShared>();
  sh->writer = s.writer();
  rt::Task<void> local_pusher;
  rt::Task<void> terms_pusher;
  std::vector<std::uint8_t> parts;
  while (auto ev = co_await s.recv()) {
    auto* d = std::get_if<net::StreamData>(&*ev);
    if (!d) break;
    s.consumed(d->bytes.size());
    auto joined = net::join_parts(parts, std::move(d->bytes));
    if (std::holds_alternative<net::TooLong>(joined)) {
      s.reset(net::kMessageTooLong);
      break;
    }
    auto* whole = std::get_if<net::Whole>(&joined);
    if (!whole) continue;
    // The receivers are taken before the view is read, so that no change
    // between the reply and the first push goes unseen.
    auto local_rx = status_.subscribe();
    auto terms_rx = terms_.subscribe();
    ControlView view{*local_rx.borrow(), knobs_.local, *terms_rx.borrow(),
                     hello_data(paths_, host_name_)};
    auto reply = sh->state.answer(text_of(whole->bytes), view);
    if (!reply) continue;
    if (!co_await send(*sh, std::move(*reply))) break;
    if (sh->state.local_pushes() && !local_pusher)
      local_pusher = rt::spawn(ex, push_local(sh, std::move(local_rx), knobs_.local));
    if (sh->state.terms_pushes() && !terms_pusher)
      terms_pusher = rt::spawn(ex, push_terms(sh, std::move(terms_rx)));
  }
}

Awaitable<void> Server::port(net::SessionStream s, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await socket.async_connect(to, tuple);
  if (ec) {
    s.reset("cannot reach port " + std::to_string(port) + ": " + ec.message());
    co_return;
  }
  co_await rt::race(stream_to_socket(s, socket), socket_to_stream(s.writer(), socket));
  s.close();
}

Awaitable<void> Server::watch_home() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    log_(std::string("cannot watch the home folder: ") + std::strerror(errno));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor d(ex, fd);
  if (::inotify_add_watch(fd, paths_.home.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
    log_(std::string("cannot watch the home folder: ") + std::strerror(errno));
    co_return;
  }
  std::vector<char> buf(8192);
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), tuple);
    if (ec) co_return;
    if (names_watched_file(buf.data(), n)) refresh();
  }
}

}  // namespace velbrook::standin
