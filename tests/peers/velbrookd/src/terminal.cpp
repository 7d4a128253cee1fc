#include "velbrook/standin/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <cstring>

#include "velbrook/json/reader.h"

namespace velbrook::standin {
namespace {

namespace asio = rt::asio;
using rt::Awaitable;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

Result<std::uint16_t, std::string> size_field(const json::Value& g, std::string_view key,
                                              std::uint16_t dflt) {
  const json::Value* v = g.find(key);
  if (!v) return dflt;
  if (!v->is_number() || v->as_number().kind() != json::Number::Kind::u64 ||
      v->as_number().as_u64() < 1 || v->as_number().as_u64() > 1000)
    return fail("bad " + std::string(key));
  return static_cast<std::uint16_t>(v->as_number().as_u64());
}

bool flag(const json::Value& g, std::string_view key) {
  const json::Value* v = g.find(key);
  return v && v->is_bool() && v->as_bool();
}

// The program on a new pseudo-terminal; the master side and the child's id.
struct Pty {
  int master = -1;
  pid_t child = -1;
};

Result<Pty, std::string> open_pty(const std::vector<std::string>& command, std::uint16_t cols,
                                  std::uint16_t rows) {
  if (command.empty()) return fail(std::string("no program"));
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  Pty p;
  p.child = ::forkpty(&p.master, nullptr, nullptr, &ws);
  if (p.child < 0) return fail(std::string("cannot open a terminal: ") + std::strerror(errno));
  if (p.child == 0) {
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::setenv("TERM", "xterm-256color", 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::fcntl(p.master, F_SETFD, FD_CLOEXEC);
  ::fcntl(p.master, F_SETFL, ::fcntl(p.master, F_GETFL) | O_NONBLOCK);
  return p;
}

// Ends a program by its id and reaps it.
class EndChild {
 public:
  explicit EndChild(pid_t pid) : pid_(pid) {}
  EndChild(const EndChild&) = delete;
  EndChild& operator=(const EndChild&) = delete;
  ~EndChild() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_;
};

std::vector<std::uint8_t> size_message(std::uint16_t cols, std::uint16_t rows) {
  const std::string m = "\x02{\"cols\":" + std::to_string(cols) + ",\"rows\":" +
                        std::to_string(rows) + ",\"mine\":true}";
  return {m.begin(), m.end()};
}

Awaitable<void> client_to_pty(net::SessionStream& s, asio::posix::stream_descriptor& pty,
                              const TermRequest& req, net::StreamWriter writer) {
  while (auto ev = co_await s.recv()) {
    auto* d = std::get_if<net::StreamData>(&*ev);
    if (!d) co_return;
    const std::size_t n = d->bytes.size();
    if (n > 0 && !req.readonly) {
      const std::uint8_t kind = d->bytes[0];
      if (kind == 0 || kind == 2) {
        auto [ec, w] = co_await asio::async_write(pty, asio::buffer(d->bytes.data() + 1, n - 1), tuple);
        if (ec) co_return;
      } else if (kind == 1) {
        auto v = json::parse(std::string(d->bytes.begin() + 1, d->bytes.end()));
        if (v && v->is_object()) {
          auto cols = size_field(*v, "cols", req.cols);
          auto rows = size_field(*v, "rows", req.rows);
          if (cols && rows) {
            winsize ws{};
            ws.ws_col = *cols;
            ws.ws_row = *rows;
            ::ioctl(pty.native_handle(), TIOCSWINSZ, &ws);
            if (req.sizes) (void)co_await writer.write(size_message(*cols, *rows));
          }
        }
      }
    }
    s.consumed(n);
  }
}

Awaitable<void> pty_to_client(asio::posix::stream_descriptor& pty, net::StreamWriter writer) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await pty.async_read_some(asio::buffer(buf.data() + 1, buf.size() - 1), tuple);
    if (ec) co_return;  // EIO once the program is gone
    std::vector<std::uint8_t> m(buf.begin(), buf.begin() + 1 + n);
    m[0] = 1;
    if (!co_await writer.write(std::move(m))) co_return;
  }
}

}  // namespace

Result<TermRequest, std::string> read_term_greeting(const json::Value& g) {
  TermRequest r;
  const json::Value* term = g.find("term");
  if (!term || !term->is_string() || term->as_string().empty()) return fail(std::string("no terminal"));
  r.term = term->as_string();
  auto cols = size_field(g, "cols", 80);
  if (!cols) return fail(cols.error());
  auto rows = size_field(g, "rows", 24);
  if (!rows) return fail(rows.error());
  r.cols = *cols;
  r.rows = *rows;
  r.sizes = flag(g, "sizes");
  r.readonly = flag(g, "readonly");
  return r;
}

std::vector<std::string> term_command(const json::Value& entry) {
  std::vector<std::string> out;
  if (const json::Value* c = entry.find("command"); c && c->is_array()) {
    for (const auto& a : c->as_array()) {
      if (!a.is_string()) return {};
      out.push_back(a.as_string());
    }
    return out;
  }
  const char* shell = std::getenv("SHELL");
  out.emplace_back(shell && *shell ? shell : "/bin/sh");
  return out;
}

Awaitable<void> serve_terminal(net::SessionStream stream, TermRequest request,
                               std::vector<std::string> command) {
  auto pty = open_pty(command, request.cols, request.rows);
  if (!pty) {
    stream.reset(pty.error());
    co_return;
  }
  // The program ends with the stream, whichever way the stream goes.
  EndChild end_child(pty->child);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor master(ex, pty->master);
  auto writer = stream.writer();
  // A clean screen to start from. (Named first: g++ 12 cannot keep an
  // initializer list alive across a co_await.)
  std::vector<std::uint8_t> screen(1, 0);
  (void)co_await writer.write(std::move(screen));
  if (request.sizes) (void)co_await writer.write(size_message(request.cols, request.rows));
  co_await rt::race(client_to_pty(stream, master, request, writer), pty_to_client(master, writer));
  stream.close();
}

}  // namespace velbrook::standin
