// The far end of a direct link as the desktop program runs it, for tests of
// the pages' session module: it listens on a Unix socket and, for each
// connection, runs accept_direct (any initiator key is let in) and serves
// the page's streams through a real Session, keepalives and all.
//
//   velbrook_direct_accept_peer SOCKET
//
// prints "ready <host public key hex>" once it listens. Each stream does
// what its greeting asks, as with velbrook_direct_peer:
//   "echo"  writes every message back, then reports it consumed
//   "hold"  keeps what arrives unconsumed, so the page's window fills
//   "ctl"   takes one command per message and answers on the same stream:
//             open TEXT       opens a stream with greeting TEXT, writes
//                             "from peer" on it; answers "opened ID"
//             release ID      reports all that stream ID holds consumed;
//                             answers "released ID N"
//             close ID        closes stream ID; answers "ok"
//             reset ID WHY    resets stream ID with WHY; answers "ok"
//             whoami          answers "key HEX payload HEX": the page's
//                             static key and its handshake payload
//             end             ends the session (Session::end)
//           and reports "closed ID" and "reset ID WHY" when the page closes
//           or resets one of its streams.
// Any other greeting echoes. Connections are served side by side. The
// process ends with its parent, or on SIGTERM.
#include <sys/prctl.h>
#include <sys/un.h>

#include <boost/asio/local/stream_protocol.hpp>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/hex.h"
#include "velbrook/net/direct.h"
#include "velbrook/noise.h"
#include "velbrook/rt/rt.h"

namespace {

using namespace velbrook;
namespace asio = rt::asio;
using rt::Awaitable;
using UnixSocket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

enum class Mode { Echo, Hold, Control };

Mode mode_of(std::string_view greeting) {
  if (greeting == "hold") return Mode::Hold;
  if (greeting == "ctl") return Mode::Control;
  return Mode::Echo;
}

struct Stream {
  Mode mode = Mode::Echo;
  net::SessionStream s;
  std::uint64_t held = 0;
  bool ended_here = false;  // closed or reset by a command: nothing to report
};

// One page's session. Everything runs on the one thread that drives the
// runtime, so the tasks share this state without locks.
class Conversation : public std::enable_shared_from_this<Conversation> {
 public:
  Conversation(net::Session session, noise::Key initiator, Bytes payload)
      : session_(std::move(session)), initiator_(initiator), payload_(std::move(payload)) {}

  // Takes the page's streams until the session ends.
  Awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    while (auto in = co_await session_.accept()) {
      std::string greeting(in->first.begin(), in->first.end());
      auto st = std::make_shared<Stream>();
      st->mode = mode_of(greeting);
      st->s = std::move(in->stream);
      const std::uint32_t id = st->s.id();
      if (st->mode == Mode::Control) control_ = id;
      streams_[id] = st;
      rt::spawn_detached(ex, serve(shared_from_this(), st));
    }
  }

 private:
  static Awaitable<void> serve(std::shared_ptr<Conversation> self, std::shared_ptr<Stream> st) {
    const std::uint32_t id = st->s.id();
    while (auto ev = co_await st->s.recv()) {
      if (auto* d = std::get_if<net::StreamData>(&*ev)) {
        const std::size_t n = d->bytes.size();
        switch (st->mode) {
          case Mode::Echo:
            if (!co_await st->s.write(std::move(d->bytes))) continue;
            st->s.consumed(n);
            break;
          case Mode::Hold:
            st->held += n;
            break;
          case Mode::Control:
            co_await self->command(std::string(d->bytes.begin(), d->bytes.end()));
            st->s.consumed(n);
            break;
        }
        continue;
      }
      self->streams_.erase(id);
      if (st->ended_here) break;
      if (auto* r = std::get_if<net::StreamReset>(&*ev))
        co_await self->report("reset " + std::to_string(id) + " " + r->reason);
      else
        co_await self->report("closed " + std::to_string(id));
      break;
    }
    self->streams_.erase(id);
  }

  std::shared_ptr<Stream> find(std::uint32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // Writes text on the control stream, while there is one.
  Awaitable<void> report(std::string text) {
    if (!control_) co_return;
    auto ctl = find(*control_);
    if (!ctl) co_return;
    (void)co_await ctl->s.write(bytes(text));
  }

  static std::uint32_t number(std::string_view s) {
    return static_cast<std::uint32_t>(std::strtoul(std::string(s).c_str(), nullptr, 10));
  }

  Awaitable<void> command(std::string line) {
    // What arrived before the command (data for a held stream, a stream
    // the page opened) is handled first.
    co_await rt::yield();
    std::string_view l = line;
    auto word = l.substr(0, l.find(' '));
    auto rest = word.size() < l.size() ? l.substr(word.size() + 1) : std::string_view{};
    if (word == "open") {
      auto opened = co_await session_.open(bytes(rest));
      if (!opened) {
        co_await report("error " + opened.error().text());
        co_return;
      }
      auto st = std::make_shared<Stream>();
      st->s = std::move(*opened);
      const std::uint32_t id = st->s.id();
      streams_[id] = st;
      auto ex = co_await asio::this_coro::executor;
      rt::spawn_detached(ex, serve(shared_from_this(), st));
      (void)co_await st->s.write(bytes("from peer"));
      co_await report("opened " + std::to_string(id));
    } else if (word == "release") {
      const std::uint32_t id = number(rest);
      std::uint64_t n = 0;
      if (auto st = find(id)) {
        n = st->held;
        st->held = 0;
        st->s.consumed(n);
      }
      co_await report("released " + std::to_string(id) + " " + std::to_string(n));
    } else if (word == "close") {
      if (auto st = find(number(rest))) {
        st->ended_here = true;
        st->s.close();
      }
      co_await report("ok");
    } else if (word == "reset") {
      auto space = rest.find(' ');
      if (auto st = find(number(rest.substr(0, space)))) {
        st->ended_here = true;
        st->s.reset(space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1));
      }
      co_await report("ok");
    } else if (word == "whoami") {
      co_await report("key " + hex::encode(initiator_) + " payload " + hex::encode(payload_));
    } else if (word == "end") {
      session_.end();
    } else {
      co_await report("unknown command");
    }
  }

  net::Session session_;
  noise::Key initiator_;
  Bytes payload_;
  std::optional<std::uint32_t> control_;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
};

Awaitable<void> connection(UnixSocket socket, noise::Key host_private) {
  Bytes payload;
  const net::Authorize anyone = [&payload](const noise::Key&, std::span<const std::uint8_t> p) {
    payload.assign(p.begin(), p.end());
    return true;
  };
  auto accepted = co_await net::accept_direct(std::move(socket), host_private, anyone);
  if (!accepted) {
    std::fprintf(stderr, "direct accept peer: %s\n", accepted.error().to_string().c_str());
    co_return;
  }
  auto c = std::make_shared<Conversation>(std::move(accepted->session), accepted->initiator_key,
                                          std::move(payload));
  co_await c->run();
}

Awaitable<void> listen(asio::local::stream_protocol::acceptor& acceptor, noise::Key host_private) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::fprintf(stderr, "direct accept peer: accept: %s\n", ec.message().c_str());
      co_return;
    }
    rt::spawn_detached(ex, connection(std::move(socket), host_private));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velbrook_direct_accept_peer SOCKET\n");
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::signal(SIGPIPE, SIG_IGN);

  auto host = noise::Keypair::generate();
  if (!host) {
    std::fprintf(stderr, "direct accept peer: %s\n", host.error().message().c_str());
    return 1;
  }
  if (std::strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
    std::fprintf(stderr, "direct accept peer: the socket path is too long\n");
    return 2;
  }
  rt::Runtime runtime;  // driven by this thread alone
  asio::local::stream_protocol::acceptor acceptor(runtime.executor());
  rt::ErrorCode ec;
  const asio::local::stream_protocol::endpoint at(argv[1]);
  if (acceptor.open(at.protocol(), ec); !ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(4, ec);
  if (ec) {
    std::fprintf(stderr, "direct accept peer: cannot listen on %s: %s\n", argv[1],
                 ec.message().c_str());
    return 1;
  }
  std::printf("ready %s\n", hex::encode(host->public_key).c_str());
  std::fflush(stdout);
  // Listens until it is stopped; an end of its own is a failure.
  (void)runtime.block_on(listen(acceptor, host->private_key));
  return 1;
}
