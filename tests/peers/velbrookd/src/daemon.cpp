#include "velbrook/standin/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "velbrook/service/devices.h"
#include "velbrook/service/pipe.h"

namespace velbrook::standin {
namespace {

namespace asio = rt::asio;
using rt::Awaitable;

constexpr int kBacklog = 64;

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

Awaitable<void> stop_signal(asio::signal_set& signals) {
  co_await signals.async_wait(asio::use_awaitable);
}

Awaitable<void> serve_until_stopped(Server& server, int listen_fd, asio::signal_set& signals) {
  auto ex = co_await asio::this_coro::executor;
  auto watcher = rt::spawn(ex, server.watch_home());
  server.start_remote(ex);
  if (listen_fd < 0) {
    co_await stop_signal(signals);
  } else {
    UnixAcceptor acceptor(ex, asio::local::stream_protocol(), listen_fd);
    co_await rt::race(server.serve(acceptor), stop_signal(signals));
  }
  co_await server.stop_remote();
}

// The pid file, when it still names this process.
void remove_own_pid_file(const service::Paths& paths) {
  auto text = platform::system_files().read(paths.pid_file());
  if (text && *text == std::to_string(::getpid()) + "\n") ::unlink(paths.pid_file().c_str());
}

}  // namespace

void Log::line(std::string_view text) const {
  const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string l(text);
  l += '\n';
  write_all(fd, l);
  ::close(fd);
}

SocketState probe_socket(const service::Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? SocketState::absent : SocketState::other;
  if (!S_ISSOCK(st.st_mode)) return SocketState::other;
  auto addr = service::socket_address(path);
  if (!addr) return SocketState::other;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketState::other;
  const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int err = errno;
  ::close(fd);
  if (r == 0 || err == EAGAIN) return SocketState::live;
  if (err == ECONNREFUSED) return SocketState::stale;
  if (err == ENOENT) return SocketState::absent;
  return SocketState::other;
}

Result<int, std::string> listen_at(const service::Path& path, int backlog) {
  auto addr = service::socket_address(path);
  if (!addr) return fail(addr.error().display());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // Made private from its first moment: no other user may connect even
  // between bind and chmod.
  const mode_t old = ::umask(0177);
  const int b = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int err = errno;
  ::umask(old);
  if (b != 0) {
    ::close(fd);
    return fail("cannot listen on " + path.string() + ": " + std::strerror(err));
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail("cannot listen on " + path.string() + ": " + std::strerror(e));
  }
  return fd;
}

int run_service(const service::Paths& paths, int ready_fd, const ServerOptions& options) {
  const Log log(paths.log_file());
  auto tell = [&](std::string_view what) {
    if (ready_fd < 0) return;
    write_all(ready_fd, what);
    ::close(ready_fd);
    ready_fd = -1;
  };
  auto failed = [&](const std::string& text) {
    log.line(text);
    tell("fail " + text);
    return 1;
  };
  // A stop from here on is kept for the serving loop, even one that comes
  // as soon as the socket answers, before the loop runs.
  ::signal(SIGPIPE, SIG_IGN);
  rt::Runtime runtime;
  asio::signal_set signals(runtime.executor(), SIGTERM, SIGINT);
  if (auto made = paths.ensure_dirs(); !made)
    return failed("cannot make the home folder " + paths.home.string() + ": " + made.error().message());
  // The home holds the keys and the socket: only its user may enter.
  ::chmod(paths.home.c_str(), 0700);
  auto knobs = load_knobs(paths);
  if (!knobs) return failed(knobs.error());
  log.line("velbrookd " + knobs->version + " starting, pid " + std::to_string(::getpid()));
  if (!knobs->start_fails_with.empty()) return failed(knobs->start_fails_with);
  auto host = service::load_or_create_host_key(paths);
  if (!host) return failed("the host key: " + host.error().display());

  const service::Path socket = paths.attach_socket();
  if (!knobs->never_listens) {
    switch (probe_socket(socket)) {
      case SocketState::live:
        return failed("velbrookd already runs here: " + socket.string() + " answers");
      case SocketState::other:
        return failed(socket.string() + " is in the way");
      case SocketState::stale:
        ::unlink(socket.c_str());
        log.line("removed the stale " + socket.string());
        break;
      case SocketState::absent:
        break;
    }
  }
  // The id is in place before the socket answers: whoever finds the
  // service answering can stop it by its id.
  auto wrote = service::write_atomic(paths.pid_file(), std::to_string(::getpid()) + "\n", 0600);
  if (!wrote)
    return failed("cannot write " + paths.pid_file().string() + ": " + wrote.error().message());
  int listen_fd = -1;
  struct stat own {};
  if (!knobs->never_listens) {
    auto l = listen_at(socket, kBacklog);
    if (!l) {
      remove_own_pid_file(paths);
      return failed(l.error());
    }
    listen_fd = *l;
    ::stat(socket.c_str(), &own);
  }
  {
    Server server(paths, *knobs, *host, [&log](std::string_view l) { log.line(l); }, options);
    log.line(listen_fd >= 0 ? "listening on " + socket.string() : std::string("not listening"));
    tell("ok");
    (void)runtime.block_on(serve_until_stopped(server, listen_fd, signals));
  }
  if (listen_fd >= 0) {
    // Only the socket this process made: a newer service may own the path.
    struct stat now {};
    if (::stat(socket.c_str(), &now) == 0 && now.st_ino == own.st_ino && now.st_dev == own.st_dev)
      ::unlink(socket.c_str());
  }
  remove_own_pid_file(paths);
  log.line("stopped");
  return 0;
}

int start_service(const service::Paths& paths) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    std::perror("velbrookd: pipe");
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("velbrookd: fork");
    return 1;
  }
  if (child == 0) {
    ::close(ready[0]);
    ::setsid();
    const pid_t service = ::fork();
    if (service != 0) ::_exit(service < 0 ? 1 : 0);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::umask(077);
    ::_exit(run_service(paths, ready[1]));
  }
  ::close(ready[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::string said;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (said == "ok") return 0;
  const std::string why = said.rfind("fail ", 0) == 0 ? said.substr(5) : "the service ended";
  std::fprintf(stderr, "velbrookd: %s\n", why.c_str());
  return 1;
}

}  // namespace velbrook::standin
