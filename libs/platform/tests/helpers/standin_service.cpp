// Stands in for the service program in tests.
//
//   standin run     listens on <home>/attach.sock, writes <home>/velbrookd.pid
//                   and one line to <home>/logs/velbrookd.log, accepts and
//                   closes connections until SIGTERM
//   standin start   the same in the background (a new session); exits 0 once
//                   the background process is on its way
//
// Each connection is answered with one line, {"version":"<version>"}, and
// closed.
//
// <home> is VELBROOK_HOME, else $HOME/.velbrook. Knobs, read from the
// environment: VELBROOK_STANDIN_START_FAILS=1 makes "start" exit 3 without
// starting; VELBROOK_STANDIN_SILENT=1 makes "run" never listen. Knobs read
// from <home>/standin.json at each start (both "start" and "run", since an
// installer starts the program and cannot pass it arguments):
//   "version"           the version it answers with (default "0.1.4")
//   "start_fails_with"  a line it logs before it exits 1 instead of listening
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "velbrook/json/value.h"
#include "velbrook/json/reader.h"
#include "velbrook/json/writer.h"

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

struct Knobs {
  std::string version = "0.1.4";
  std::string start_fails_with;
};

Knobs knobs(const std::string& dir) {
  Knobs k;
  std::ifstream in(dir + "/standin.json", std::ios::binary);
  if (!in) return k;
  std::stringstream text;
  text << in.rdbuf();
  auto v = velbrook::json::parse(text.str());
  if (!v || !v->is_object()) return k;
  if (const auto* s = v->find("version"); s && s->is_string()) k.version = s->as_string();
  if (const auto* s = v->find("start_fails_with"); s && s->is_string()) k.start_fails_with = s->as_string();
  return k;
}

// The start knob: logs the line and answers true when the start must fail.
bool start_fails(const std::string& dir, const Knobs& k) {
  if (k.start_fails_with.empty()) return false;
  if (FILE* log = std::fopen((dir + "/logs/velbrookd.log").c_str(), "a")) {
    std::fprintf(log, "%s\n", k.start_fails_with.c_str());
    std::fclose(log);
  }
  return true;
}

int run() {
  const std::string dir = home();
  const Knobs k = knobs(dir);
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
  if (start_fails(dir, k)) return 1;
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
    if (c >= 0) {
      std::string line = "{\"version\":";
      velbrook::json::append_string(line, k.version);
      line += "}\n";
      (void)!send(c, line.data(), line.size(), MSG_NOSIGNAL);
      close(c);
    }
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
    if (start_fails(home(), knobs(home()))) return 1;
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
