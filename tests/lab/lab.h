// The network lab for C++ tests: network namespaces with a "public" network
// (the relay host and the outside legs of two NAT routers) and one host
// behind each router, made and removed by the test itself through the `lab`
// script beside this header.
//
//   if (auto why = velbrook::lab::unavailable()) GTEST_SKIP() << *why;
//   auto lab = velbrook::lab::Lab::up({.nat_a = "eim", .nat_b = "random"});
//   ASSERT_TRUE(lab) << lab.error();
//   auto stun = lab->spawn(Host::relay, {"node", stun_js, "--listen", lab->addr("relay") + ":3478"});
//   {
//     auto in_a = velbrook::lab::NetnsScope::enter(lab->ns(Host::a));
//     // sockets made here belong to host a's network, for good
//   }
//   lab->stop(*stun);              // by pid; down() stops whatever is left
//
// Every process a Lab starts is stopped by pid when the Lab goes; the script's
// `down` then stops anything still running in the lab's namespaces and
// removes them. A Lab is removed in its destructor, so a failing assertion
// still cleans up.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velbrook/result.h"

#ifndef VELBROOK_LAB_SCRIPT
#error "VELBROOK_LAB_SCRIPT must name tests/lab/lab (link velbrook_lab)"
#endif

namespace velbrook::lab {

enum class Host { pub, relay, nat_a, nat_b, a, b };

inline const char* host_name(Host h) {
  switch (h) {
    case Host::pub: return "pub";
    case Host::relay: return "relay";
    case Host::nat_a: return "nat-a";
    case Host::nat_b: return "nat-b";
    case Host::a: return "a";
    case Host::b: return "b";
  }
  return "?";
}

inline std::string script_path() { return VELBROOK_LAB_SCRIPT; }

// The test relay (tests/peers/relay/relay.js), found beside the lab.
inline std::string relay_js() {
  return (std::filesystem::path(script_path()).parent_path().parent_path() / "peers/relay/relay.js").string();
}

struct Ran {
  int status = -1;  // the exit code, or 128 + signal
  std::string output;  // stdout and stderr together
};

namespace detail {

inline std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

inline std::vector<char*> c_argv(std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (auto& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

inline int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Waits for pid until the deadline; true when it was reaped.
inline bool wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (status) *status = decode_status(st);
      return true;
    }
    if (r < 0 && errno != EINTR) return true;  // not our child any more
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace detail

// Runs argv to its end, at most `limit` (then it is killed), and gives its
// exit status and output.
inline Result<Ran, std::string> run(std::vector<std::string> argv,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(detail::errno_text("pipe"));
  auto cargv = detail::c_argv(argv);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(detail::errno_text("fork"));
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  Ran ran;
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char buf[4096];
  bool open = true;
  while (open) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      ran.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      open = false;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      open = false;
    }
  }
  ::close(fds[0]);
  if (!detail::wait_until(pid, deadline, &ran.status)) {
    ::kill(pid, SIGKILL);
    detail::wait_until(pid, std::chrono::steady_clock::now() + std::chrono::seconds(5), &ran.status);
    return fail(argv[0] + " did not finish in time; output: " + ran.output);
  }
  return ran;
}

// Why labs cannot be made here (not root, no namespaces, no NAT), or none.
inline std::optional<std::string> unavailable() {
  if (::geteuid() != 0) return "the network lab needs root";
  auto r = run({script_path(), "check"});
  if (!r) return r.error();
  if (r->status != 0) return "no network lab here: " + r->output;
  return std::nullopt;
}

// Moves the calling thread into a network namespace until the scope ends.
// Sockets made meanwhile belong to that namespace for their whole life, so a
// test can make a socket "on" a lab host and use it from any thread later.
// The move is the calling thread's alone: threads already running stay
// where they are, while a thread started inside the scope starts (and stays)
// in the lab's namespace, as Linux copies it from the thread that creates it.
class NetnsScope {
 public:
  static Result<NetnsScope, std::string> enter(const std::string& ns) {
    if (ns.empty() || ns.find('/') != std::string::npos || ns[0] == '.') return fail("bad namespace name " + ns);
    int self = ::open(("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net").c_str(),
                      O_RDONLY | O_CLOEXEC);
    if (self < 0) return fail(detail::errno_text("open this thread's namespace"));
    int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) {
      auto why = detail::errno_text(("open namespace " + ns).c_str());
      ::close(self);
      return fail(why);
    }
    if (::setns(target, CLONE_NEWNET) != 0) {
      auto why = detail::errno_text(("enter namespace " + ns).c_str());
      ::close(target);
      ::close(self);
      return fail(why);
    }
    ::close(target);
    return NetnsScope(self);
  }
  NetnsScope(NetnsScope&& o) noexcept : back_(std::exchange(o.back_, -1)) {}
  NetnsScope& operator=(NetnsScope&&) = delete;
  NetnsScope(const NetnsScope&) = delete;
  ~NetnsScope() {
    if (back_ < 0) return;
    // Going back cannot fail for a namespace this thread came from; if it
    // did, the thread would carry on in the lab, so stop loudly.
    if (::setns(back_, CLONE_NEWNET) != 0) std::abort();
    ::close(back_);
  }

 private:
  explicit NetnsScope(int back) : back_(back) {}
  int back_;
};

// A test relay running on the lab's relay host.
struct Relay {
  pid_t pid = -1;
  std::string url;      // wss://RELAY:PORT
  std::string ca_file;  // the test CA that vouches for it (PEM)
  std::string log;      // its stdout and stderr
};

struct Options {
  std::string nat_a = "eim";  // "eim": plain masquerade; "random": a fresh port per flow
  std::string nat_b = "eim";
  int delay_ms = 0;           // the relay link's delay each way (vde hub + wirefilter)
  int jitter_ms = 0;
};

class Lab {
 public:
  // Brings a fresh lab up; its name carries this process's pid.
  static Result<Lab, std::string> up(const Options& o = {}) {
    static std::atomic<int> counter{0};
    std::string name = "vbl" + std::to_string(::getpid()) + "-";
    if (const char* tag = std::getenv("VELBROOK_LAB_TAG"); tag && valid_tag(tag)) name += std::string(tag) + "-";
    name += "c" + std::to_string(counter++);
    std::vector<std::string> argv{script_path(), "up", name, "--nat-a", o.nat_a, "--nat-b", o.nat_b};
    if (o.delay_ms > 0) {
      argv.push_back("--delay");
      argv.push_back(std::to_string(o.delay_ms) + (o.jitter_ms > 0 ? "+" + std::to_string(o.jitter_ms) : ""));
    }
    auto r = run(argv);
    if (!r) return fail(r.error());
    if (r->status != 0) return fail("lab up failed: " + r->output);
    Lab lab(name);
    std::istringstream lines(r->output);
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) lab.addr_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return lab;
  }

  Lab(Lab&& o) noexcept
      : name_(std::exchange(o.name_, std::string())),
        addr_(std::move(o.addr_)),
        pids_(std::move(o.pids_)),
        dirs_(std::move(o.dirs_)) {}
  Lab& operator=(Lab&&) = delete;
  Lab(const Lab&) = delete;
  ~Lab() { down(); }

  const std::string& name() const { return name_; }
  std::string ns(Host h) const { return name_ + "-" + host_name(h); }

  // The lab's addresses by key: relay, nat-a, nat-b (the routers' public
  // addresses), nat-a-lan, nat-b-lan, a, b, public-net.
  std::string addr(const std::string& key) const {
    auto it = addr_.find(key);
    return it == addr_.end() ? std::string() : it->second;
  }

  // Starts argv in h's namespace with stdout and stderr going to log_path
  // (appended; /dev/null when empty) and stdin from /dev/null. Answers the
  // pid, which is the command's own.
  Result<pid_t, std::string> spawn(Host h, std::vector<std::string> argv, const std::string& log_path = {}) {
    if (argv.empty()) return fail(std::string("spawn needs a command"));
    int nsfd = ::open(("/run/netns/" + ns(h)).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return fail(detail::errno_text(("open namespace " + ns(h)).c_str()));
    std::string out = log_path.empty() ? "/dev/null" : log_path;
    int outfd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (outfd < 0) {
      auto why = detail::errno_text(("open " + out).c_str());
      ::close(nsfd);
      return fail(why);
    }
    auto cargv = detail::c_argv(argv);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(126);
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      ::dup2(outfd, 1);
      ::dup2(outfd, 2);
      ::execvp(cargv[0], cargv.data());
      ::_exit(127);
    }
    int fork_errno = errno;
    ::close(nsfd);
    ::close(outfd);
    if (pid < 0) {
      errno = fork_errno;
      return fail(detail::errno_text("fork"));
    }
    pids_.push_back(pid);
    return pid;
  }

  // Runs argv in h's namespace to its end (bounded) and gives its output.
  Result<Ran, std::string> exec(Host h, std::vector<std::string> argv,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::vector<std::string> full{script_path(), "exec", name_, host_name(h), "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(std::move(full), limit);
  }

  // Stops a process this lab started: SIGTERM, SIGKILL after `grace`; reaps
  // it. Answers its exit status (128 + signal when a signal ended it).
  int stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(3)) {
    auto it = std::find(pids_.begin(), pids_.end(), pid);
    if (it == pids_.end()) return -1;  // not ours: never signal it
    pids_.erase(it);
    int status = -1;
    if (detail::wait_until(pid, std::chrono::steady_clock::now(), &status)) return status;
    ::kill(pid, SIGTERM);
    if (!detail::wait_until(pid, std::chrono::steady_clock::now() + grace, &status)) {
      ::kill(pid, SIGKILL);
      detail::wait_until(pid, std::chrono::steady_clock::now() + std::chrono::seconds(5), &status);
    }
    return status;
  }

  // Whether a process this lab started is still running (reaps it if not).
  bool running(pid_t pid) {
    if (std::find(pids_.begin(), pids_.end(), pid) == pids_.end()) return false;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    return r == 0;
  }

  // Starts the test relay on the relay host, speaking TLS with a certificate
  // from a fresh test CA for the relay's address. config_json is its
  // settings (such as {"forwardDelayMs":25,...}); with a control token its
  // control endpoint answers the lab's hosts. Answers once it listens. Its
  // files live in a directory the lab removes on down().
  Result<Relay, std::string> start_relay(const std::string& config_json = "{}", uint16_t port = 443,
                                         const std::string& control_token = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velbrook-lab-relay-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail(detail::errno_text("mkdtemp"));
    dirs_.push_back(tmpl);
    auto pki = run({script_path(), "pki", tmpl});
    if (!pki) return fail(pki.error());
    if (pki->status != 0) return fail("lab pki failed: " + pki->output);
    std::string config = tmpl + "/relay.json";
    {
      std::ofstream out(config);
      out << config_json;
      if (!out) return fail("cannot write " + config);
    }
    Relay relay;
    relay.url = "wss://" + addr("relay") + ":" + std::to_string(port);
    relay.ca_file = tmpl + "/ca.pem";
    relay.log = tmpl + "/relay.log";
    std::vector<std::string> argv{"node", relay_js(), "--listen", addr("relay") + ":" + std::to_string(port),
                                  "--config", config, "--cert", tmpl + "/relay.pem", "--key", tmpl + "/relay.key"};
    if (!control_token.empty()) {
      argv.push_back("--control-token");
      argv.push_back(control_token);
    }
    auto pid = spawn(Host::relay, argv, relay.log);
    if (!pid) return fail(pid.error());
    relay.pid = *pid;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
      std::ifstream in(relay.log);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("listening ", 0) == 0) return relay;
      }
      if (!running(relay.pid) || std::chrono::steady_clock::now() >= end) {
        stop(relay.pid);
        std::ifstream again(relay.log);
        std::stringstream text;
        text << again.rdbuf();
        return fail("the relay did not start: " + text.str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Network faults on a router (Host::nat_a or Host::nat_b): cut stops it
  // forwarding UDP (TCP, so the relay, still works) or, with all, every
  // packet; loss drops that percentage of forwarded UDP; mend undoes both.
  // Each answers the script's complaint, if any.
  std::optional<std::string> cut(Host router, bool all = false) {
    return script_step({"cut", name_, host_name(router), all ? "all" : "udp"});
  }
  std::optional<std::string> loss(Host router, int percent) {
    return script_step({"loss", name_, host_name(router), std::to_string(percent)});
  }
  std::optional<std::string> mend(Host router) { return script_step({"mend", name_, host_name(router)}); }

  // Stops what this lab started and removes the lab. Called by the
  // destructor; safe to call twice. Answers the script's complaint, if any.
  std::optional<std::string> down() {
    if (name_.empty()) return std::nullopt;
    while (!pids_.empty()) stop(pids_.back());
    auto r = run({script_path(), "down", name_});
    name_.clear();
    for (const auto& d : dirs_) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
    dirs_.clear();
    if (!r) return r.error();
    if (r->status != 0) return "lab down failed: " + r->output;
    return std::nullopt;
  }

 private:
  explicit Lab(std::string name) : name_(std::move(name)) {}
  std::optional<std::string> script_step(std::vector<std::string> args) const {
    std::string what = args.front();
    args.insert(args.begin(), script_path());
    auto r = run(std::move(args));
    if (!r) return r.error();
    if (r->status != 0) return "lab " + what + " failed: " + r->output;
    return std::nullopt;
  }
  static bool valid_tag(const char* t) {
    size_t n = std::strlen(t);
    if (n == 0 || n > 8) return false;
    return std::all_of(t, t + n, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  }

  std::string name_;
  std::map<std::string, std::string> addr_;
  std::vector<pid_t> pids_;
  std::vector<std::string> dirs_;
};

// Waits until the file at path holds a line starting with `prefix`, at most
// `limit`; gives that line.
inline std::optional<std::string> wait_for_line(const std::string& path, const std::string& prefix,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

}  // namespace velbrook::lab
