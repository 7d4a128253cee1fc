/*
 * Runs real programs of the host (sh, sleep, readlink, cat) through run, start_detached and
 * stop_process and checks what comes back. The processes are children of the test, so wait_exit
 * can collect a raw wait status and the tests read from it which signal ended the program. The
 * stop tests share a fixture that copies sleep into a temporary folder under a known name, because
 * stop_process compares the running program with an expected path. That fixture records the
 * processes it starts and ends the leftovers in TearDown.
 */
#include "velbrook/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <thread>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace velbrook::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}}; }

TEST(Run, CapturesBothStreamsAndTheExitCode) {
  auto r = run(sh("printf 'a\\n'; printf 'b\\n' >&2; exit 3"));
  // A non-zero exit still yields a result; the error side is for programs that could not be
  // started.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->out, "a\n");
  EXPECT_EQ(r->err, "b\n");
}

TEST(Run, LargeOutputOnBothStreamsDoesNotBlock) {
  // Far more than a pipe holds, on both streams at once.
  auto r = run(sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; echo done"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  // 300000 zero bytes plus the five of "done\n".
  EXPECT_EQ(r->out.size(), 300005u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Run, ArgumentsAreNotSeenByAShell) {
  // printf repeats its format for each argument, so each one comes back followed by a bar. A shell
  // in between would expand $HOME and *, and split at the semicolon.
  auto r = run(Command{"printf", {"%s|", "a b", "$HOME", "; echo no", "*"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$HOME|; echo no|*|");
}

TEST(Run, StdinIsDevNull) {
  auto r = run(Command{"readlink", {"/proc/self/fd/0"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "/dev/null\n");
  auto cat = run(Command{"cat", {}});  // would hang on anything else
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->success());
  EXPECT_EQ(cat->out, "");
}

TEST(Run, NoOtherDescriptorReachesTheChild) {
  TempDir dir;
  // Opened without close-on-exec on purpose, at a number the child would see.
  const int fd = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec clear on the new descriptor, so 57 would survive an exec unless run
  // closes it.
  ASSERT_EQ(::dup2(fd, 57), 57);
  ASSERT_EQ(::fcntl(57, F_GETFD) & FD_CLOEXEC, 0);
  auto r = run(sh("ls /proc/self/fd"));
  ASSERT_TRUE(r);
  // ls itself opens one descriptor for the listing (3); nothing else.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
  auto direct = run(Command{"readlink", {"/proc/self/fd/57"}});
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->success());
  EXPECT_EQ(direct->out, "");
  auto detached = run(Command{"readlink", {"/proc/self/fd/57"}, {}, {}, false});
  ASSERT_TRUE(detached);
  EXPECT_FALSE(detached->success());
  ::close(57);
  ::close(fd);
}

TEST(Run, ExtraEnvironmentAddsAndReplaces) {
  ::setenv("VELBROOK_RUN_PROBE", "parent", 1);
  Command c = sh("printf '%s,%s' \"$VELBROOK_RUN_PROBE\" \"$VELBROOK_RUN_NEW\"");
  // The value "x=y" shows that an equals sign inside a value survives.
  c.extra_env = {{"VELBROOK_RUN_PROBE", "child"}, {"VELBROOK_RUN_NEW", "x=y"}};
  auto r = run(c);
  ::unsetenv("VELBROOK_RUN_PROBE");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "child,x=y");
}

TEST(Run, TimeoutKillsTheProgram) {
  Command c{"sleep", {"30"}};
  c.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->signal, SIGKILL);
  // The bound lies far below the 30 seconds of sleep, so passing means the program was cut off,
  // yet it leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Run, DescendantHoldingThePipesDoesNotHoldTheCaller) {
  // The shell exits at once; its background child keeps stdout open.
  auto r = run(sh("sleep 30 & echo $!"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  const long pid = std::stol(r->out);
  // Guards the kill below: 0 or a negative number would signal whole process groups, and 1 is
  // init.
  ASSERT_GT(pid, 1);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(Run, ProgramThatCannotBeStarted) {
  auto missing = run(Command{"velbrook-no-such-program", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  TempDir dir;
  testing::spit(dir / "noexec", "#!/bin/sh\n");
  auto denied = run(Command{(dir / "noexec").string(), {}});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), std::errc::permission_denied);
}

TEST(Detached, RunsInItsOwnSessionWithNullStdio) {
  auto pid = start_detached(Command{"sleep", {"30"}});
  ASSERT_TRUE(pid);
  // Only a session leader has a session id equal to its own id. Nothing waits before this check,
  // so the new session must exist by the time start_detached returns.
  EXPECT_EQ(::getsid(*pid), *pid);
  char link[64] = {};
  // readlink adds no terminator; the zeroed buffer and the size less one provide it.
  ASSERT_GT(::readlink(("/proc/" + std::to_string(*pid) + "/fd/1").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "/dev/null");
  // nullopt means the time ran out with the process still running.
  EXPECT_EQ(wait_exit(*pid, 50ms), std::nullopt);
  ::kill(*pid, SIGKILL);
  auto status = wait_exit(*pid, 5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
}

TEST(RunsProgram, AcceptsTheProgramItsReplacedAndRenamedForms) {
  const std::string p = "/opt/v/bin/velbrookd";
  struct Case {
    std::string link;
    bool accepted;
  };
  // The kernel appends " (deleted)" to the exe link once the file is unlinked. Accepted are the
  // path itself or the path plus ".old-", digits, "-", digits, each with at most one such suffix
  // at the end. So ".old-123" fails for lack of a second number and ".old--5" for an empty first
  // one.
  const Case cases[] = {
      {p, true},
      {p + " (deleted)", true},
      {p + ".old-123-1700000000000000000", true},
      {p + ".old-123-1700000000000000000 (deleted)", true},
      {p + ".old-123", false},
      {p + ".old--5", false},
      {p + ".old-12a-5", false},
      {p + ".new", false},
      {p + "x", false},
      {"/opt/v/bin/velbrook", false},
      {"/usr/bin/sleep", false},
      {" (deleted)", false},
      {p + " (deleted) (deleted)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_program(c.link, p), c.accepted) << c.link;
  // Two empty strings are equal, so plain comparison alone would accept them.
  EXPECT_FALSE(runs_program("", ""));
}

TEST(StopProcess, RefusesIdsThatCannotBeAService) {
  // Narrowed to a 32-bit pid_t, 0xFFFFFFFF becomes -1, which kill takes as every process it may
  // signal; 0 would mean the caller's own group. The range check therefore has to come before any
  // narrowing.
  for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{1},
                           static_cast<std::uint64_t>(INT32_MAX) + 1,
                           std::uint64_t{0xFFFFFFFF}, ~std::uint64_t{0}}) {
    auto r = stop_process(id, "/bin/sleep");
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "refusing to stop process " + std::to_string(id));
  }
}

class StopProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of sleep under a known name stands in for the service.
    program_ = dir_ / "velbrookd";
    std::filesystem::copy_file("/bin/sleep", program_);
  }
  pid_t start(const std::filesystem::path& program, std::vector<std::string> args = {"30"}) {
    auto pid = start_detached(Command{program.string(), std::move(args)});
    EXPECT_TRUE(pid);
    started_.push_back(*pid);
    // Wait until the exec has happened, so /proc shows the new program.
    for (int i = 0; i < 500; ++i) {
      char buf[4096];
      auto n = ::readlink(("/proc/" + std::to_string(*pid) + "/exe").c_str(), buf, sizeof buf);
      // The link is not terminated, hence the length n. After 500 tries, about a second, the id is
      // returned even without a match, as happens for /bin/sleep.
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).find("velbrookd") != std::string::npos) break;
      std::this_thread::sleep_for(2ms);
    }
    return *pid;
  }
  void TearDown() override {
    // Only children not reaped yet: a reaped id may belong to anyone now.
    for (pid_t p : started_) {
      int status = 0;
      // 0 means a child that is still running. An exited child is reaped by this very call, and
      // one reaped earlier gives -1; neither may be signalled.
      if (::waitpid(p, &status, WNOHANG) == 0) {
        ::kill(p, SIGKILL);
        wait_exit(p, 5s);
      }
    }
  }
  TempDir dir_;
  std::filesystem::path program_;
  std::vector<pid_t> started_;
  StopTimings fast_{200ms, 10ms};
};

TEST_F(StopProcessTest, EndsTheExpectedProgram) {
  const pid_t pid = start(program_);
  auto r = stop_process(static_cast<std::uint64_t>(pid), program_, fast_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Stopped::ended);
  // The status can still be collected here, so stop_process must report a child as ended without
  // reaping it. SIGTERM shows that no harder signal was needed.
  auto status = wait_exit(pid, 1s);
  ASSERT_TRUE(status);
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST_F(StopProcessTest, RefusesAnotherProgramAndLeavesItRunning) {
  const pid_t pid = start("/bin/sleep");
  auto r = stop_process(static_cast<std::uint64_t>(pid), program_, fast_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("runs another program"), std::string::npos) << r.error();
  // Still running after the refusal, so no fatal signal was sent.
  EXPECT_EQ(wait_exit(pid, 50ms), std::nullopt);
}

TEST_F(StopProcessTest, AcceptsARenamedAsideRunningProgram) {
  const pid_t pid = start(program_);
  // The exe link follows the rename and now ends in ".old-42-7", while nothing is left at the
  // expected path.
  std::filesystem::rename(program_, program_.string() + ".old-42-7");
  auto r = stop_process(static_cast<std::uint64_t>(pid), program_, fast_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Stopped::ended);
}

TEST_F(StopProcessTest, AcceptsAReplacedRunningProgram) {
  const pid_t pid = start(program_);
  // Removing first keeps the running process on the old, unlinked file, so its link ends in "
  // (deleted)" although a new file has the same path.
  std::filesystem::remove(program_);
  std::filesystem::copy_file("/bin/sleep", program_);
  auto r = stop_process(static_cast<std::uint64_t>(pid), program_, fast_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Stopped::ended);
}

TEST_F(StopProcessTest, KillsAProgramThatIgnoresTerm) {
  // sh ignores TERM for itself with trap, then execs nothing: use the copy
  // of sleep under a shell that ignores TERM before exec (ignored signals
  // stay ignored across exec).
  std::filesystem::copy_file("/bin/sh", dir_ / "velbrookd-sh");
  const auto shell = dir_ / "velbrookd-sh";
  const pid_t pid = start(shell, {"-c", "trap '' TERM; exec " + program_.string() + " 30"});
  // Wait for the exec into the copy of sleep.
  for (int i = 0; i < 500; ++i) {
    char buf[4096];
    auto n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    // Compares the whole path, because the shell's own name, velbrookd-sh, also contains
    // "velbrookd". Once it matches, the trap has already been set.
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == program_.string()) break;
    std::this_thread::sleep_for(2ms);
  }
  auto r = stop_process(static_cast<std::uint64_t>(pid), program_, fast_);
  ASSERT_TRUE(r) << r.error();
  auto status = wait_exit(pid, 1s);
  ASSERT_TRUE(status);
  // The ignored SIGTERM had no effect, so ending the process took SIGKILL.
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST_F(StopProcessTest, NothingUnderTheIdIsNotRunning) {
  const pid_t pid = start(program_);
  ::kill(pid, SIGKILL);
  // Reaping frees the id; without it a zombie would still occupy it. Finding no process then
  // counts as success, not as an error.
  ASSERT_TRUE(wait_exit(pid, 5s));
  auto r = stop_process(static_cast<std::uint64_t>(pid), program_, fast_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Stopped::not_running);
}

}  // namespace
}  // namespace velbrook::platform
