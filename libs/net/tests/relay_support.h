// Test side of the relay client: the Node test relay as a real process (one
// per test, on a 127.0.0.x address of the test's choosing, killed by pid),
// its control endpoint, a CA and certificates made with the openssl tool,
// and a host that attaches to the relay and answers dials.
#pragma once

#include <velbrook/hex.h>
#include <velbrook/noise.h>
#include <velbrook/relay/connection.h>
#include <velbrook/rt/rt.h>

#ifndef RELAYTEST_NO_GTEST
#include <gtest/gtest.h>
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. Both spawns below pass it on, so openssl and node
// inherit the test's environment.
extern char** environ;

namespace relaytest {

namespace fs = std::filesystem;
namespace asio = velbrook::rt::asio;

inline fs::path source_dir() {
  if (const char* s = std::getenv("VELBROOK_SOURCE_DIR"); s && *s) return fs::path(s);
#ifdef VELBROOK_SOURCE_DIR
  return fs::path(VELBROOK_SOURCE_DIR);
#else
  // This file is libs/net/tests/relay_support.h.
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
#endif
}

// Looks only for files and starts nothing. Node counts only at these two paths.
inline bool relay_available() {
  return fs::exists(source_dir() / "tests/peers/relay/node_modules/ws") &&
         (fs::exists("/usr/bin/node") || fs::exists("/usr/local/bin/node"));
}

#ifndef RELAYTEST_NO_GTEST
// A macro because GTEST_SKIP returns from the function it is expanded in. It has to stand in the
// test body itself; in a helper it would leave only the helper.
#define SKIP_WITHOUT_RELAY()                                                           \
  if (!::relaytest::relay_available())                                                 \
  GTEST_SKIP() << "the test relay needs node and its packages (npm ci in tests/peers/relay)"
#endif

// A temporary folder removed at the end.
struct TempDir {
  fs::path path;
  // mkdtemp writes the unique name over the six X's in place, so it needs the mutable string t and
  // not a temporary's c_str().
  TempDir() {
    std::string t = (fs::temp_directory_path() / "velbrook-relay-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  // The error_code overload keeps a failed removal from throwing, which in a destructor would end
  // the whole test program.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Runs a program to its end (argv[0] looked up on PATH); its exit status.
inline int run(const std::vector<std::string>& args) {
  // The pointers refer into args, which outlives the spawn. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With stdin on /dev/null a program that prompts gets end of file instead of hanging the test.
  // Its output is dropped, so the exit status is all a caller learns.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program killed by a signal gives -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, not an error.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A CA and one server certificate signed by it, for the names given as
// subjectAltName entries ("DNS:relay.test,IP:127.0.0.1").
struct TestCa {
  TempDir dir;
  std::string ca_pem;
  fs::path cert, key;
  bool ok = false;

  // Three openssl runs: a self-signed CA, then a server key with its signing request, then the
  // CA's signature on that request. A caller has to check ok before using the other fields. The
  // files live in dir, so the TestCa must outlive whatever still reads them.
  explicit TestCa(const std::string& san) {
    auto d = dir.path;
    auto p = [&](const char* n) { return (d / n).string(); };
    ok = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
              "/CN=velbrook test ca", "-keyout", p("ca.key"), "-out", p("ca.pem")}) == 0 &&
         run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=relay",
              "-keyout", p("server.key"), "-out", p("server.csr")}) == 0;
    if (!ok) return;
    // The unnamed stream is closed at the end of this statement, so the text is on disk before
    // openssl reads it.
    std::ofstream(d / "ext.cnf") << "subjectAltName=" << san << "\n";
    // The names go in through the extension file at signing time, as the request made above
    // carries none.
    ok = run({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey",
              p("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", p("ext.cnf"), "-out",
              p("server.pem")}) == 0;
    ca_pem = read_file(d / "ca.pem");
    cert = d / "server.pem";
    key = d / "server.key";
  }
};

// One test relay process.
class Relay {
 public:
  // config: the relay's JSON settings; listen: "127.0.0.x:0".
  explicit Relay(const std::string& config = "{}", const std::string& listen = "127.0.0.1:0",
                 const TestCa* tls = nullptr) {
    std::ofstream(dir_.path / "relay.json") << config;
    std::vector<std::string> args = {"node", (source_dir() / "tests/peers/relay/relay.js").string(),
                                     "--listen", listen, "--config",
                                     (dir_.path / "relay.json").string()};
    if (tls) {
      args.insert(args.end(), {"--cert", tls->cert.string(), "--key", tls->key.string()});
      tls_ = true;
    }
    std::vector<char*> argv;
    // Taken only after the TLS arguments are in, because an insert can move the strings and leave
    // these pointers dangling.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the copy made by adddup2
    // stays open as its stdout. Once the parent closes its own write end, a relay that dies shows
    // up below as end of file.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string err = (dir_.path / "relay.log").string();
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      // Keeps stop() from signalling a pid that was never ours.
      pid_ = 0;
      ::close(out[0]);
      return;
    }
    // "listening HOST:PORT", within 10 s.
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd pfd{out[0], POLLIN, 0};
      // Waits at most 100 ms at a time, so the deadline is checked even when the relay prints
      // nothing.
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[256];
      auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    auto colon = line.rfind(':');
    if (line.rfind("listening ", 0) != 0 || colon == std::string::npos) return;
    host_ = line.substr(10, colon - 10);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  // Runs before dir_ is destroyed, so the process is gone before its folder is removed.
  ~Relay() { stop(); }
  // A copy would signal and reap the same pid a second time.
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Asks with SIGTERM, polls 50 times at 20 ms, about one second, then kills. pid_ is cleared once
  // the child is reaped, since the system may reuse the number, and this also makes a second call
  // harmless.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      ::usleep(20'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  // Tells that the startup line was read, not that the process still runs: port_ keeps its value
  // after stop().
  bool up() const { return port_ != 0; }
  std::string url() const {
    return std::string(tls_ ? "wss://" : "ws://") + host_ + ":" + std::to_string(port_);
  }
  // The same relay named by another host text (for certificate checks).
  std::string url_as(const std::string& host) const {
    return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_);
  }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  std::string log() const { return read_file(dir_.path / "relay.log"); }

  // POST /control with a JSON command; the answer's body. Plain HTTP only.
  std::string control(const std::string& command) const { return http("POST", "/control", command); }
  std::string state() const { return http("GET", "/state", ""); }

 private:
  // One blocking request on a connection of its own. host_ must be a numeric address, as no name
  // lookup is done. A failed connect comes back as text in place of a body; later errors are not
  // reported and leave whatever body was read.
  std::string http(const char* method, const char* target, const std::string& body) const {
    namespace beast = boost::beast;
    namespace bhttp = beast::http;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address(host_), port_}, ec);
    if (ec) return "connect: " + ec.message();
    bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
    req.set(bhttp::field::host, host_);
    req.set(bhttp::field::content_type, "application/json");
    req.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment above.
    req.prepare_payload();
    bhttp::write(s, req, ec);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res, ec);
    return res.body();
  }

  TempDir dir_;
  pid_t pid_ = 0;
  bool tls_ = false;
  std::string host_;
  std::uint16_t port_ = 0;
};

// Small timings so that no test waits for a real deadline.
inline velbrook::relay::Timings quick() {
  velbrook::relay::Timings t;
  t.lookup = std::chrono::milliseconds(1500);
  t.connect = std::chrono::milliseconds(1500);
  t.per_address = std::chrono::milliseconds(800);
  t.handshake = std::chrono::milliseconds(1500);
  t.ready = std::chrono::milliseconds(1500);
  t.answer = std::chrono::milliseconds(1500);
  t.stagger = std::chrono::milliseconds(300);
  t.probe = std::chrono::milliseconds(50);
  return t;
}

inline velbrook::relay::ConnectOptions quick_options() {
  velbrook::relay::ConnectOptions o;
  o.timings = quick();
  return o;
}

}  // namespace relaytest
