// A stand-in for the far end of a direct link, for tests of the pages'
// session module: it listens on a Unix socket, takes one connection at a
// time, answers the Noise IK handshake as the responder with the direct
// prologue, and then speaks as side 1 of the multiplexer.
//
//   velbrook_direct_peer SOCKET
//
// prints "ready <host public key hex>" once it listens. Carrier framing: a
// u32 big-endian length, then that many bytes of one transport message.
//
// What each stream does is chosen by the greeting the page opens it with:
//   "echo"  sends every message back, then acknowledges it
//   "hold"  keeps what arrives unacknowledged, so the page's window fills
//   "ctl"   takes one command per message and answers on the same stream:
//             open TEXT       opens a stream with greeting TEXT, sends
//                             "from peer" on it; answers "opened ID"
//             release ID      acknowledges all that stream ID holds;
//                             answers "released ID N"
//             close ID        closes stream ID; answers "ok"
//             reset ID WHY    resets stream ID with WHY; answers "ok"
//             whoami          answers "key HEX payload HEX": the page's
//                             static key and its handshake payload
//           and reports "closed ID" and "reset ID WHY" when the page closes
//           or resets one of its streams.
// Any other greeting echoes. The process ends with its parent, or on
// SIGTERM.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/hex.h"
#include "velbrook/mux.h"
#include "velbrook/noise.h"

namespace {

using namespace velbrook;
using Buffer = std::vector<std::uint8_t>;

constexpr std::size_t kMaxMessage = 71680;

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

std::optional<Buffer> read_message(int fd) {
  std::uint8_t len[4];
  if (!read_exact(fd, len, 4)) return std::nullopt;
  std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) |
                  (std::size_t{len[2]} << 8) | len[3];
  if (n > kMaxMessage) return std::nullopt;
  Buffer b(n);
  if (!read_exact(fd, b.data(), n)) return std::nullopt;
  return b;
}

bool write_message(int fd, const Buffer& m) {
  const auto n = static_cast<std::uint32_t>(m.size());
  Buffer out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), m.begin(), m.end());
  return write_all(fd, out.data(), out.size());
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

enum class Mode { Echo, Hold, Control };

class Conversation {
 public:
  Conversation(int fd, noise::Channel channel, noise::Key initiator, Buffer payload)
      : fd_(fd), channel_(std::move(channel)), initiator_(initiator), payload_(std::move(payload)) {}

  // Runs until the connection ends or the page breaks the protocol.
  void run() {
    while (auto m = read_message(fd_)) {
      auto plain = channel_.decrypt(*m);
      if (!plain) {
        std::fprintf(stderr, "direct peer: %s\n", plain.error().message().c_str());
        return;
      }
      auto ev = mux_.receive(std::move(*plain));
      if (!ev) {
        std::fprintf(stderr, "direct peer: %s\n", ev.error().text().c_str());
        return;
      }
      std::visit([this](auto& e) { on(e); }, *ev);
      if (!flush()) return;
    }
  }

 private:
  void on(mux::Nothing&) {}
  void on(mux::Opened& e) {
    std::string_view greeting = e.first.text();
    Mode mode = greeting == "hold" ? Mode::Hold : greeting == "ctl" ? Mode::Control : Mode::Echo;
    modes_[e.id] = mode;
    if (mode == Mode::Control) control_ = e.id;
  }
  void on(mux::Data& e) {
    auto it = modes_.find(e.id);
    Mode mode = it == modes_.end() ? Mode::Echo : it->second;
    const std::size_t n = e.bytes.size();
    switch (mode) {
      case Mode::Echo:
        send(e.id, Buffer(e.bytes.begin(), e.bytes.end()));
        mux_.ack(e.id, n);
        break;
      case Mode::Hold:
        held_[e.id] += n;
        break;
      case Mode::Control:
        command(std::string(e.bytes.text()));
        mux_.ack(e.id, n);
        break;
    }
  }
  void on(mux::Writable& e) {
    auto& q = pending_[e.id];
    while (!q.empty()) {
      auto sent = mux_.send(e.id, q.front());
      if (!sent) break;
      q.pop_front();
    }
  }
  void on(mux::Closed& e) {
    forget(e.id);
    report("closed " + std::to_string(e.id));
  }
  void on(mux::Reset& e) {
    forget(e.id);
    report("reset " + std::to_string(e.id) + " " + e.reason);
  }

  void forget(std::uint32_t id) {
    modes_.erase(id);
    held_.erase(id);
    pending_.erase(id);
  }

  // Sends now, or once the stream is writable again.
  void send(std::uint32_t id, Buffer data) {
    auto& q = pending_[id];
    if (q.empty()) {
      auto sent = mux_.send(id, data);
      if (sent) return;
      if (sent.error().kind != mux::ErrorKind::NotWritable) return;
    }
    q.push_back(std::move(data));
  }

  void report(const std::string& text) {
    if (control_ && modes_.contains(*control_)) send(*control_, Buffer(text.begin(), text.end()));
  }

  static std::uint32_t number(std::string_view s) {
    return static_cast<std::uint32_t>(std::strtoul(std::string(s).c_str(), nullptr, 10));
  }

  void command(const std::string& line) {
    std::string_view l = line;
    auto word = l.substr(0, l.find(' '));
    auto rest = word.size() < l.size() ? l.substr(word.size() + 1) : std::string_view{};
    if (word == "open") {
      auto id = mux_.open(bytes(rest));
      if (!id) return report("error " + id.error().text());
      modes_[*id] = Mode::Echo;
      send(*id, Buffer{'f', 'r', 'o', 'm', ' ', 'p', 'e', 'e', 'r'});
      report("opened " + std::to_string(*id));
    } else if (word == "release") {
      std::uint32_t id = number(rest);
      std::uint64_t n = held_[id];
      held_[id] = 0;
      mux_.ack(id, n);
      report("released " + std::to_string(id) + " " + std::to_string(n));
    } else if (word == "close") {
      std::uint32_t id = number(rest);
      mux_.close(id);
      forget(id);
      report("ok");
    } else if (word == "reset") {
      auto space = rest.find(' ');
      std::uint32_t id = number(rest.substr(0, space));
      mux_.reset(id, space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1));
      forget(id);
      report("ok");
    } else if (word == "whoami") {
      report("key " + hex::encode(initiator_) + " payload " + hex::encode(payload_));
    } else {
      report("unknown command");
    }
  }

  bool flush() {
    while (auto f = mux_.poll_outgoing()) {
      auto m = channel_.encrypt(*f);
      if (!m || !write_message(fd_, *m)) return false;
    }
    return true;
  }

  int fd_;
  noise::Channel channel_;
  noise::Key initiator_;
  Buffer payload_;
  mux::Mux mux_{1};
  std::optional<std::uint32_t> control_;
  std::map<std::uint32_t, Mode> modes_;
  std::map<std::uint32_t, std::uint64_t> held_;
  std::map<std::uint32_t, std::deque<Buffer>> pending_;
};

void serve(int fd, const noise::Keypair& host) {
  auto hello = read_message(fd);
  if (!hello) return;
  auto accepted = noise::Responder::accept(host.private_key, noise::direct_prologue(), *hello);
  if (!accepted) {
    std::fprintf(stderr, "direct peer: %s\n", accepted.error().message().c_str());
    return;
  }
  auto answered = std::move(accepted->responder).answer();
  if (!answered || !write_message(fd, answered->answer)) return;
  Conversation c(fd, std::move(answered->channel), accepted->initiator_key,
                 std::move(accepted->payload));
  c.run();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velbrook_direct_peer SOCKET\n");
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::signal(SIGPIPE, SIG_IGN);

  auto host = noise::Keypair::generate();
  if (!host) {
    std::fprintf(stderr, "direct peer: %s\n", host.error().message().c_str());
    return 1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "direct peer: the socket path is too long\n");
    return 2;
  }
  std::strcpy(addr.sun_path, argv[1]);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0) {
    std::fprintf(stderr, "direct peer: cannot listen on %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::printf("ready %s\n", hex::encode(host->public_key).c_str());
  std::fflush(stdout);

  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    serve(fd, *host);
    ::close(fd);
  }
}
