#include "standin_support.h"

#include <sys/socket.h>
#include <sys/un.h>

#include "velbrook/service/install.h"

namespace velbrook::standin {
namespace {

using namespace testing;

std::string exe_of(pid_t p) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).string();
}

TEST(Lifecycle, StartListensInAPrivateHomeAndWritesItsId) {
  Home h;
  const pid_t p = h.start();
  ASSERT_GT(p, 1);
  EXPECT_EQ(exe_of(p), std::filesystem::canonical(kProgram).string());
  EXPECT_TRUE(h.listening());
  EXPECT_EQ(mode_of(h.path()), 0700u);
  EXPECT_EQ(mode_of(h.paths().attach_socket()), 0600u);
  EXPECT_EQ(mode_of(h.paths().host_key_file()), 0600u);
  EXPECT_EQ(slurp(h.paths().pid_file()), std::to_string(p) + "\n");
  const std::string log = slurp(h.paths().log_file());
  EXPECT_NE(log.find("velbrookd " VELBROOK_VERSION " starting, pid " + std::to_string(p)), std::string::npos) << log;
  EXPECT_NE(log.find("\nlistening on " + h.paths().attach_socket().string() + "\n"), std::string::npos) << log;

  // Stopped by its id, it takes its socket and its id with it.
  const int status = h.kill(p, SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(h.paths().attach_socket()));
  EXPECT_FALSE(std::filesystem::exists(h.paths().pid_file()));
  EXPECT_EQ(last_line(h.paths().log_file()), "stopped");
}

TEST(Lifecycle, ASecondStartIsRefusedWhileTheFirstAnswers) {
  Home h;
  const pid_t first = h.start();
  auto second = h.run("start");
  EXPECT_EQ(second.code, 1);
  const std::string why = "velbrookd already runs here: " + h.paths().attach_socket().string() + " answers";
  EXPECT_EQ(second.err, "velbrookd: " + why + "\n");
  EXPECT_EQ(h.pid(), first);
  EXPECT_TRUE(h.listening());
  // The refused start says why in the log too (the first one's notice of
  // the probe may come after it).
  EXPECT_NE(slurp(h.paths().log_file()).find(why), std::string::npos);

  auto foreground = h.run("run");
  EXPECT_EQ(foreground.code, 1);
  EXPECT_EQ(h.pid(), first);
}

TEST(Lifecycle, ARestartAfterAKillTakesOverTheStaleSocket) {
  Home h;
  const pid_t first = h.start();
  const int status = h.kill(first, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(std::filesystem::exists(h.paths().attach_socket()));
  EXPECT_FALSE(h.listening());

  const pid_t second = h.start();
  EXPECT_NE(second, first);
  EXPECT_TRUE(h.listening());
  EXPECT_NE(slurp(h.paths().log_file()).find("removed the stale " + h.paths().attach_socket().string()),
            std::string::npos);

  rt::Runtime rt;
  auto session = run(rt, dial(h.paths()));
  EXPECT_TRUE(session) << (session ? "" : session.error());
}

TEST(Lifecycle, SomethingElseAtTheSocketPathStopsTheStart) {
  Home h;
  spit(h.paths().attach_socket(), "not a socket");
  auto e = h.run("start");
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(last_line(h.paths().log_file()), h.paths().attach_socket().string() + " is in the way");
  EXPECT_EQ(slurp(h.paths().attach_socket()), "not a socket");
}

TEST(Lifecycle, RunStaysInTheForeground) {
  Home h;
  const pid_t p = h.run_in_foreground();
  ASSERT_TRUE(wait_until([&] { return h.listening(); }));
  EXPECT_EQ(h.pid(), p);
  EXPECT_EQ(mode_of(h.paths().attach_socket()), 0600u);
  const int status = h.kill(p, SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(h.paths().attach_socket()));
  EXPECT_FALSE(std::filesystem::exists(h.paths().pid_file()));
}

// The knobs that shape a start, under "start" and under "run" alike.
TEST(Lifecycle, StartKnobs) {
  const struct {
    const char* knobs;
    int code;           // of a start that ends
    bool stays;         // the service keeps running (pid file written)
    bool listens;
    const char* last;   // the log's last line, when fixed
  } cases[] = {
      {R"({"start_fails_with":"the relay said no"})", 1, false, false, "the relay said no"},
      {R"({"never_listens":true})", 0, true, false, "not listening"},
      {R"({"version":"0.0.9"})", 0, true, true, nullptr},
      {R"({"versoin":"0.0.9"})", 1, false, false, nullptr},
  };
  for (const auto& c : cases) {
    for (const char* how : {"start", "run"}) {
      SCOPED_TRACE(std::string(how) + " " + c.knobs);
      Home h;
      h.knobs(c.knobs);
      if (std::string_view(how) == "start") {
        auto e = h.run("start");
        EXPECT_EQ(e.code, c.code) << e.err;
      } else if (!c.stays) {
        auto e = h.run("run");
        EXPECT_EQ(e.code, c.code) << e.err;
      } else {
        const pid_t p = h.run_in_foreground();
        ASSERT_TRUE(wait_until([&] { return h.pid() == p; }));
      }
      if (c.stays) {
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(h.paths().pid_file()); }));
        if (c.listens) {
          ASSERT_TRUE(wait_until([&] { return h.listening(); }));
        }
      } else {
        EXPECT_FALSE(std::filesystem::exists(h.paths().pid_file()));
      }
      EXPECT_EQ(std::filesystem::exists(h.paths().attach_socket()), c.listens);
      if (c.last) {
        ASSERT_TRUE(wait_until([&] { return last_line(h.paths().log_file()) == c.last; }))
            << last_line(h.paths().log_file());
      }
      if (std::string_view(c.knobs).find("versoin") != std::string_view::npos) {
        EXPECT_EQ(last_line(h.paths().log_file()),
                  (h.path() / "standin.json").string() + ": unknown knob \"versoin\"");
      }
    }
  }
}

// Only this user's processes may talk to the service. The socket's mode
// already keeps others out; the peer check holds even when the mode does
// not. Needs root to act as another user.
TEST(Lifecycle, AnotherUsersClientIsTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Home h;
  h.start();
  ASSERT_EQ(::chmod(h.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(h.paths().attach_socket().c_str(), 0666), 0);
  const std::string socket = h.paths().attach_socket().string();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, socket.c_str(), socket.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(11);
    // A hello's length: the service must close instead of reading on.
    const unsigned char len[4] = {0, 0, 0, 96};
    (void)!::send(fd, len, sizeof len, MSG_NOSIGNAL);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char b;
    const ssize_t n = ::read(fd, &b, 1);
    // Closed: the end of the stream, or a reset for the bytes left unread.
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no other user, 11: no connect, 12: not closed";
  EXPECT_TRUE(wait_until([&] {
    return last_line(h.paths().log_file()) == "closed a connection from another user";
  }));
}

}  // namespace
}  // namespace velbrook::standin

namespace velbrook::standin {
namespace {

using namespace testing;

// The two programs as the desktop program's install finds them beside
// itself: copied into the home's bin folder, the service started from
// there answers, and the stop by id recognises it as that home's service.
TEST(Lifecycle, InstalledFromTheProgramsFolder) {
  Home h;
  auto copied = service::copy_programs(kProgram.parent_path(), h.paths().bin_dir());
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(mode_of(h.paths().service_program()), 0755u);
  EXPECT_EQ(mode_of(h.paths().bin_dir() / service::desktop_program_name), 0755u);

  platform::Command version{(h.paths().bin_dir() / service::desktop_program_name).string(), {"--version"}};
  auto v = platform::run(version);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->out, "velbrook " VELBROOK_VERSION "\n");

  platform::Command start{h.paths().service_program().string(), {"start"},
                          {{"VELBROOK_HOME", h.path().string()}}, std::chrono::milliseconds(20000)};
  auto started = platform::run(start);
  ASSERT_TRUE(started && started->success()) << (started ? started->err : "");
  const pid_t p = h.pid();
  ASSERT_GT(p, 1);
  h.adopt(p);
  EXPECT_TRUE(h.listening());
  // Reaped by this process once stop_process has ended it.
  std::thread reaper([p] {
    int status = 0;
    wait_until([&] { return ::waitpid(p, &status, WNOHANG) == p; });
  });
  auto stopped = platform::stop_process(static_cast<std::uint64_t>(p), h.paths().service_program(),
                                        platform::StopTimings{std::chrono::milliseconds(2000),
                                                              std::chrono::milliseconds(10)});
  reaper.join();
  h.forget(p);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, platform::Stopped::ended);
  EXPECT_FALSE(h.listening());
  EXPECT_FALSE(std::filesystem::exists(h.paths().pid_file()));
}

}  // namespace
}  // namespace velbrook::standin
