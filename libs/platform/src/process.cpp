/*
 * Starts programs with posix_spawnp, collects their output and exit status under an optional time
 * limit, and ends a running process once it is known to run the expected program. run and
 * start_detached describe the child's descriptors in an Actions and pass it to spawn; run then
 * polls the pipes and a pidfd until the child exits or the deadline passes, drains the pipes and
 * reaps the child. stop_process compares the exe link, sends SIGTERM, waits, and only then sends
 * SIGKILL. Where no pidfd can be had, waitpid, kill and /proc take its place.
 */
#include "velbrook/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <thread>

#include "velbrook/platform/files.h"

extern char** environ;

namespace velbrook::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code last_error() { return errno_code(errno); }

// Owns one descriptor, with -1 for none. Copying is off because two owners would close the same
// number twice, the second time perhaps after it had been given out again.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Returns -1 with errno set on failure, which callers take as the sign to work by process id. A
// pidfd becomes readable when its process ends.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// argv and envp for posix_spawnp, kept alive beside their strings.
struct SpawnArgs {
  std::vector<std::string> env_strings;
  // These point into the strings of cmd, so the Command must outlive this object.
  std::vector<char*> argv;
  std::vector<char*> envp;

  explicit SpawnArgs(const Command& cmd) {
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // An inherited variable that extra_env also names is left out, so the child sees one value:
    // PATH=/bin inherited and PATH=/opt given leaves just PATH=/opt.
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry = *e;
      const auto name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [k, v] : cmd.extra_env) replaced = replaced || k == name;
      if (!replaced) env_strings.emplace_back(entry);
    }
    for (const auto& [k, v] : cmd.extra_env) env_strings.push_back(k + "=" + v);
    // Pointers are taken only when env_strings is complete; a later push_back could move the
    // strings and leave envp dangling.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// Spawn attributes: default signal handling and an empty signal mask in the
// child, whatever this process has set up; optionally a new session.
struct Attr {
  posix_spawnattr_t attr;
  explicit Attr(bool new_session) {
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    // Ignored signals and the blocked mask both survive exec, so without this a child could start
    // with SIGPIPE ignored or SIGTERM blocked.
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // The sets stored above have no effect unless these flags name them.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
  }
  ~Attr() { posix_spawnattr_destroy(&attr); }
};

struct Actions {
  posix_spawn_file_actions_t fa;
  Actions() { posix_spawn_file_actions_init(&fa); }
  ~Actions() { posix_spawn_file_actions_destroy(&fa); }
};

// File actions run in the child in the order they were added. The closefrom therefore comes last,
// after run's dup2 actions; ahead of them it would close the pipe ends they copy.
Result<pid_t, std::error_code> spawn(const Command& cmd, Actions& actions, bool new_session) {
  // Nothing but 0, 1 and 2 reaches the child, whether or not a descriptor
  // was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
  Attr attr(new_session);
  SpawnArgs args(cmd);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &actions.fa, &attr.attr,
                                args.argv.data(), args.envp.data());
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail(errno_code(rc));
  return pid;
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false at the end of the stream or on an error.
bool read_some(int fd, std::string& into) {
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      // A short read means the pipe is empty for now. Reading again could block, since run leaves
      // its pipes in blocking mode until the child has ended.
      if (static_cast<std::size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

}  // namespace

Result<Exit, std::error_code> run(const Command& cmd) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  Actions actions;
  // A child that reads its input sees the end of file at once instead of waiting on this process's
  // input.
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  if (cmd.capture) {
    // Close-on-exec keeps these ends out of programs that other threads start. The copies that
    // dup2 makes on 1 and 2 do not carry the flag, so they stay open in the child.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(last_error());
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      const auto ec = last_error();
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return fail(ec);
    }
    posix_spawn_file_actions_adddup2(&actions.fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions.fa, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // From here on the pipe ends close themselves on every return; without capture all four are -1
  // and the loop skips them.
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]), err_r(err_pipe[0]), err_w(err_pipe[1]);
  auto spawned = spawn(cmd, actions, false);
  // The parent's copies of the write ends must go, or the read ends would never report the end of
  // the stream.
  out_w.reset();
  err_w.reset();
  if (!spawned) return fail(spawned.error());
  const pid_t pid = *spawned;
  Fd pidfd(open_pidfd(pid));

  Exit result;
  // The max value is only a filler: both places that use the deadline check cmd.timeout first.
  const auto deadline = cmd.timeout ? Clock::now() + *cmd.timeout : Clock::time_point::max();
  bool exited = false;
  while (!exited) {
    pollfd fds[3];
    nfds_t n = 0;
    // An index of -1 means the descriptor is not polled in this round. A finished pipe is closed
    // and left out, because its hangup would otherwise make each poll return at once.
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out_r.get() >= 0) {
      out_i = static_cast<int>(n);
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.get() >= 0) {
      err_i = static_cast<int>(n);
      fds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (pidfd.get() >= 0) {
      pid_i = static_cast<int>(n);
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    int wait_ms = -1;
    if (cmd.timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    // Without a pidfd the exit is noticed by looking every few milliseconds.
    if (pidfd.get() < 0 && (wait_ms < 0 || wait_ms > 10)) wait_ms = 10;
    const int rc = ::poll(fds, n, wait_ms);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0) {
      // Any event counts, not just POLLIN: when the writer is gone and nothing is left, poll
      // reports a hangup alone, and read_some then finds the end.
      if (out_i >= 0 && fds[out_i].revents && !read_some(out_r.get(), result.out)) out_r.reset();
      if (err_i >= 0 && fds[err_i].revents && !read_some(err_r.get(), result.err)) err_r.reset();
      if (pid_i >= 0 && fds[pid_i].revents) exited = true;
    }
    if (pidfd.get() < 0) {
      int status = 0;
      // This waitpid takes the exit status for good, so the branch has to return by itself;
      // wait_blocking further down would find no child.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Reaped here: keep the status for below.
        exited = true;
        result.exited = WIFEXITED(status);
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        for (Fd* fd : {&out_r, &err_r}) {
          if (fd->get() < 0) continue;
          set_nonblocking(fd->get());
          read_some(fd->get(), fd == &out_r ? result.out : result.err);
        }
        return result;
      }
    }
    // A program already seen to have exited is not marked as timed out, even if the deadline has
    // passed by now.
    if (!exited && cmd.timeout && Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
  }
  // The program has ended (or been killed): take what is left in the pipes
  // without waiting for anyone else who may still hold them open.
  for (Fd* fd : {&out_r, &err_r}) {
    if (fd->get() < 0) continue;
    set_nonblocking(fd->get());
    read_some(fd->get(), fd == &out_r ? result.out : result.err);
  }
  // Reaps the child, which would otherwise stay a zombie. After the kill above this normally
  // yields signal 9 and code -1.
  const int status = wait_blocking(pid);
  result.exited = WIFEXITED(status);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

// The new session has no controlling terminal, so a hangup of this one does not end the program.
// Nothing here reaps it; the caller holds the pid and can use wait_exit.
Result<pid_t, std::error_code> start_detached(const Command& cmd) {
  Actions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  return spawn(cmd, actions, true);
}

// Returns the raw wait status, not the exit code: exit(3) comes back as 768 and needs WEXITSTATUS.
// nullopt stands for a passed deadline as well as a failed waitpid, for example on a process that
// is not a child. A zero timeout still looks once.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Linux adds " (deleted)" to the link once the file is unlinked, so that ending is dropped first.
// With /opt/app expected, "/opt/app.old-12-345 (deleted)" matches, while "/opt/app.old-12" lacks
// the second number and does not.
bool runs_program(const std::string& exe_link, const std::string& expected) {
  if (expected.empty()) return false;
  std::string_view link = exe_link;
  constexpr std::string_view deleted = " (deleted)";
  if (link.size() > deleted.size() && link.substr(link.size() - deleted.size()) == deleted) {
    link.remove_suffix(deleted.size());
  }
  if (link == expected) return true;
  const std::string old_prefix = expected + ".old-";
  if (link.substr(0, old_prefix.size()) != old_prefix) return false;
  // ".old-<digits>-<digits>": the renaming program's id and a time.
  std::string_view rest = link.substr(old_prefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

namespace {

// True once the process has ended (a zombie counts as ended).
bool is_gone(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Signal 0 only asks whether the process exists. EPERM means it does, under another user, so
  // ESRCH alone counts as gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name in parentheses may itself hold spaces and ')', so the state letter is looked
  // up from the last one: in "42 (a) b) Z 1" it is the Z two places on.
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// The grace period starts anew with each call, so stop_process can wait through it twice.
bool wait_gone(pid_t pid, int pidfd, const StopTimings& t) {
  const auto deadline = Clock::now() + t.grace;
  while (true) {
    if (is_gone(pid, pidfd)) return true;
    if (Clock::now() >= deadline) return is_gone(pid, pidfd);
    if (pidfd >= 0) {
      // Works as a sleep that ends early when the process does.
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(t.poll.count()));
    } else {
      std::this_thread::sleep_for(t.poll);
    }
  }
}

int send_signal(pid_t pid, int pidfd, int sig) {
  if (pidfd >= 0) return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
  return ::kill(pid, sig);
}

// The exe link names the file with links already followed, so the expected path needs the same
// form: if /opt/x links to /srv/x, /opt/x/tool becomes /srv/x/tool.
std::string canonical_program(const std::filesystem::path& expected) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(expected, ec);
  if (ec) return expected.string();
  // The file itself may have been renamed or replaced; its folder is what
  // links may hide.
  auto dir = std::filesystem::weakly_canonical(abs.parent_path(), ec);
  if (ec) return abs.lexically_normal().string();
  return (dir / abs.filename()).string();
}

}  // namespace

Result<Stopped, std::string> stop_process(std::uint64_t id, const std::filesystem::path& expected,
                                          const StopTimings& timings) {
  // Tested at full width before the cast, which would otherwise turn 4294967338 into process 42.
  // To kill, 0 means the caller's own process group, and 1 is init.
  if (id < 2 || id > static_cast<std::uint64_t>(INT32_MAX)) {
    return fail("refusing to stop process " + std::to_string(id));
  }
  const auto pid = static_cast<pid_t>(id);
  // Holding a pidfd first means the checks and the signals below all reach
  // the same process, even if the id is reused meanwhile.
  Fd pidfd(open_pidfd(pid));
  // Other errors, such as ENOSYS from a kernel without pidfds, go on with the plain process id.
  if (pidfd.get() < 0 && errno == ESRCH) return Stopped::not_running;

  const std::string link_path = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buf(PATH_MAX + 32);
  const ssize_t n = ::readlink(link_path.c_str(), buf.data(), buf.size());
  if (n < 0) {
    // ENOENT also covers a zombie, whose exe link can no longer be read.
    if (errno == ENOENT || errno == ESRCH) return Stopped::not_running;
    return fail("cannot tell which program process " + std::to_string(pid) +
                " runs: " + last_error().message());
  }
  const std::string link(buf.data(), static_cast<std::size_t>(n));
  if (!runs_program(link, canonical_program(expected))) {
    return fail("process " + std::to_string(pid) + " runs another program: " + link);
  }
  if (send_signal(pid, pidfd.get(), SIGTERM) != 0) {
    if (errno == ESRCH) return Stopped::not_running;
    return fail("cannot stop process " + std::to_string(pid) + ": " + last_error().message());
  }
  if (wait_gone(pid, pidfd.get(), timings)) return Stopped::ended;
  // The result can be ignored: if the process ended just before, wait_gone sees that.
  send_signal(pid, pidfd.get(), SIGKILL);
  if (wait_gone(pid, pidfd.get(), timings)) return Stopped::ended;
  return fail("process " + std::to_string(pid) + " did not end");
}

}  // namespace velbrook::platform
