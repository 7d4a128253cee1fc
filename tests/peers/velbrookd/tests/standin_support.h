// What the stand-in's tests share: a home of their own, the program run in
// it, and a client that opens a session to it over attach.sock as the
// desktop program does.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../../../libs/service/tests/temp_dir.h"
#include "velbrook/json/reader.h"
#include "velbrook/net/direct.h"
#include "velbrook/net/parts.h"
#include "velbrook/platform/process.h"
#include "velbrook/rt/rt.h"
#include "velbrook/hex.h"
#include "velbrook/service/devices.h"
#include "velbrook/service/paths.h"
#include "velbrook/service/pipe.h"
#include "velbrook/standin/server.h"

namespace velbrook::standin::testing {

using namespace std::chrono_literals;
using velbrook::testing::slurp;
using velbrook::testing::spit;
namespace asio = rt::asio;
using rt::Awaitable;

inline const std::filesystem::path kProgram = std::filesystem::path(VELBROOK_PROGRAMS_DIR) / "velbrookd";

// The service's background process is left to its starter's nearest
// "subreaper"; making this test process one lets it reap what it started.
inline void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline std::uint32_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The last line of the service's log.
inline std::string last_line(const std::filesystem::path& log) {
  std::string text = slurp(log);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// A home of its own; whatever the test started in it is killed by its id
// at the end.
class Home {
 public:
  Home() : paths_{dir_.path(), "velbrook"} { adopt_orphans(); }
  ~Home() {
    for (pid_t p : started_) {
      ::kill(p, SIGKILL);
      int status = 0;
      ::waitpid(p, &status, 0);
    }
  }
  const service::Paths& paths() const { return paths_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  void knobs(const std::string& json) { spit(dir_ / "standin.json", json); }

  // Runs "velbrookd <what>" to its end in this home.
  platform::Exit run(const std::string& what) {
    platform::Command c{kProgram.string(), {what}, {{"VELBROOK_HOME", dir_.path().string()}},
                        std::chrono::milliseconds(20000), true};
    auto r = platform::run(c);
    EXPECT_TRUE(r) << "cannot run " << kProgram;
    if (!r) return {};
    own_pid_file();
    return *r;
  }
  // "velbrookd start", expected to succeed; answers the service's id.
  pid_t start() {
    auto e = run("start");
    EXPECT_TRUE(e.success()) << e.code << " " << e.err;
    return pid();
  }
  // "velbrookd run" as a child of this process.
  pid_t run_in_foreground() {
    platform::Command c{kProgram.string(), {"run"}, {{"VELBROOK_HOME", dir_.path().string()}},
                        std::nullopt, false};
    auto r = platform::start_detached(c);
    EXPECT_TRUE(r);
    if (!r) return -1;
    started_.push_back(*r);
    return *r;
  }
  // The id in velbrookd.pid, or -1.
  pid_t pid() const {
    const std::string text = slurp(paths_.pid_file());
    if (text.empty()) return -1;
    return static_cast<pid_t>(std::stol(text));
  }
  // Ends the process by its id and reaps it; answers its wait status.
  int kill(pid_t p, int sig) {
    ::kill(p, sig);
    int status = 0;
    ::waitpid(p, &status, 0);
    std::erase(started_, p);
    return status;
  }
  // A process of this home started some other way: killed at the end too,
  // unless the test has ended it itself and forgets it.
  void adopt(pid_t p) { started_.push_back(p); }
  void forget(pid_t p) { std::erase(started_, p); }
  bool listening() const {
    return service::connect_pipe(paths_.attach_socket()).has_value();
  }

 private:
  void own_pid_file() {
    const pid_t p = pid();
    if (p > 1 && std::find(started_.begin(), started_.end(), p) == started_.end())
      started_.push_back(p);
  }
  velbrook::testing::TempDir dir_;
  service::Paths paths_;
  std::vector<pid_t> started_;
};

template <class T>
T run(rt::Runtime& rt, Awaitable<T> aw, std::chrono::milliseconds limit = 20s) {
  auto r = rt.block_on_for(std::move(aw), limit);
  if (!r) {
    ADD_FAILURE() << "did not finish: " << r.error().text;
    if constexpr (!std::is_void_v<T>) return T{};
    else return;
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A session to the service of a home, as the desktop program makes one: a
// fresh key, the host key from keys/host.json, the direct prologue.
inline Awaitable<Result<net::Session, std::string>> dial(service::Paths paths,
                                                         net::DirectOptions options = {},
                                                         bool blocking_open = false) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<UnixSocket> socket;
  if (blocking_open) {
    auto h = service::connect_pipe(paths.attach_socket());
    if (!h) co_return fail("open: " + h.error().display());
    socket.emplace(ex);
    socket->assign(asio::local::stream_protocol(), h->release());
  } else {
    auto s = co_await service::connect_pipe_async(paths.attach_socket());
    if (!s) co_return fail("open: " + s.error().display());
    socket.emplace(std::move(*s));
  }
  auto host = service::load_or_create_host_key(paths);
  if (!host) co_return fail("host key: " + host.error().display());
  auto mine = noise::Keypair::generate();
  auto session = co_await net::dial_direct(std::move(*socket), mine->private_key, host->public_key,
                                           {}, options);
  if (!session) co_return fail(session.error().to_string());
  co_return std::move(*session);
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Whole messages of one stream, parts joined, each one's bytes reported
// as consumed.
class Reader {
 public:
  explicit Reader(net::SessionStream& s) : s_(s) {}
  // The next whole message as JSON; none when the stream ends or the wait
  // passes `limit`. `end` tells why a stream ended.
  Awaitable<std::optional<json::Value>> next(std::chrono::milliseconds limit = 10s) {
    auto r = co_await rt::with_deadline(one(), limit);
    if (!r) {
      end = "timed out";
      co_return std::nullopt;
    }
    co_return std::move(*r);
  }
  std::string end;
  std::size_t messages = 0;  // stream messages, parts counted one by one

 private:
  Awaitable<std::optional<json::Value>> one() {
    for (;;) {
      auto ev = co_await s_.recv();
      if (!ev) {
        end = "gone";
        co_return std::nullopt;
      }
      if (auto* r = std::get_if<net::StreamReset>(&*ev)) {
        end = "reset: " + r->reason;
        co_return std::nullopt;
      }
      auto* d = std::get_if<net::StreamData>(&*ev);
      if (!d) {
        end = "closed";
        co_return std::nullopt;
      }
      ++messages;
      s_.consumed(d->bytes.size());
      auto j = net::join_parts(acc_, std::move(d->bytes));
      auto* w = std::get_if<net::Whole>(&j);
      if (!w) continue;
      auto v = json::parse(std::string(w->bytes.begin(), w->bytes.end()));
      if (!v) {
        end = "not JSON";
        co_return std::nullopt;
      }
      co_return std::move(*v);
    }
  }
  net::SessionStream& s_;
  std::vector<std::uint8_t> acc_;
};

}  // namespace velbrook::standin::testing
