// Stands in for the service program in tests.
//
//   standin run     listens on <home>/attach.sock, writes <home>/velbrookd.pid
//                   and one line to <home>/logs/velbrookd.log, accepts and
//                   closes connections until SIGTERM
//   standin start   the same in the background (a new session); exits 0 once
//                   the background process is on its way
//
// <home> is VELBROOK_HOME, else $HOME/.velbrook. Knobs, read from the
// environment: VELBROOK_STANDIN_START_FAILS=1 makes "start" exit 3 without
// starting; VELBROOK_STANDIN_SILENT=1 makes "run" never listen.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stop_flag = 0;
void on_term(int) { stop_flag = 1; }

std::string home() {
  if (const char* h = std::getenv("VELBROOK_HOME"); h && *h) return h;
  const char* u = std::getenv("HOME");
  return std::string(u ? u : ".") + "/.velbrook";
}

bool knob(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

int run() {
  const std::string dir = home();
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  if (FILE* log = std::fopen((dir + "/logs/velbrookd.log").c_str(), "a")) {
    const char* tmux = std::getenv("VELBROOK_TMUX_SOCKET");
    std::fprintf(log, "standin %d home=%s tmux=%s\n", static_cast<int>(getpid()), dir.c_str(),
                 tmux ? tmux : "(unset)");
    std::fclose(log);
  }
  const std::string pid_file = dir + "/velbrookd.pid";
  if (FILE* f = std::fopen(pid_file.c_str(), "w")) {
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
  }
  int fd = -1;
  const std::string sock = dir + "/attach.sock";
  if (!knob("VELBROOK_STANDIN_SILENT")) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock.size() >= sizeof addr.sun_path) return 2;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    unlink(sock.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
      std::perror("standin: listen");
      return 2;
    }
  }
  while (!stop_flag) {
    if (fd < 0) {
      pause();
      continue;
    }
    const int c = accept(fd, nullptr, nullptr);
    if (c >= 0) close(c);
  }
  if (fd >= 0) {
    close(fd);
    unlink(sock.c_str());
  }
  unlink(pid_file.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "run") return run();
  if (what == "start") {
    if (knob("VELBROOK_STANDIN_START_FAILS")) return 3;
    const pid_t child = fork();
    if (child < 0) return 4;
    if (child == 0) {
      setsid();
      if (fork() != 0) _exit(0);
      return run();
    }
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
  }
  std::fprintf(stderr, "usage: %s run|start\n", argv[0]);
  return 64;
}
