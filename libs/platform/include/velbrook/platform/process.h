// Outside programs: run one and capture what it writes, start one in the
// background, and stop a process by its id.
//
// Every program is started with posix_spawnp (no shell: each argument reaches
// the program as it is), standard input from /dev/null and every descriptor
// other than 0, 1 and 2 closed in the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "velbrook/result.h"

namespace velbrook::platform {

struct Command {
  std::string program;             // a name looked up on PATH, or a path
  std::vector<std::string> args;   // without the program itself
  // Added to (or replacing in) the environment the program inherits.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Ends the program (SIGKILL) when it runs longer; none waits for ever.
  std::optional<std::chrono::milliseconds> timeout;
  // Keep standard output and error; otherwise both go to /dev/null.
  bool capture = true;
};

struct Exit {
  bool exited = false;   // ended by exit(); otherwise by a signal
  int code = -1;         // exit code when exited
  int signal = 0;        // the signal that ended it otherwise
  bool timed_out = false;
  std::string out;       // standard output, as written
  std::string err;       // standard error, as written

  bool success() const { return exited && code == 0 && !timed_out; }
};

// Runs the command to its end. Fails only when it cannot be started (the
// error of the exec, ENOENT for a program that is not found). Output is read
// until the program has exited; what descendants that outlive it write
// later is not waited for.
Result<Exit, std::error_code> run(const Command& cmd);

// Starts the command in a session of its own with all three standard
// descriptors on /dev/null and returns at once. The caller reaps it with
// wait_exit (it is a child of this process).
Result<pid_t, std::error_code> start_detached(const Command& cmd);

// Waits for a child started by start_detached; nullopt when it is still
// running after `timeout`, else its exit status as waitpid gives it.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);

// What stop_process found.
enum class Stopped : std::uint8_t {
  ended,        // it was running and is gone now
  not_running,  // nothing ran under that id
};

struct StopTimings {
  std::chrono::milliseconds grace{5000};  // between SIGTERM and SIGKILL
  std::chrono::milliseconds poll{100};    // how often to look whether it is gone
};

// Ends the process with the given id, but only when it runs `expected`:
// SIGTERM, then SIGKILL once the grace period has passed, then waits until
// it is gone. Refuses (an error text, nothing sent) ids below 2 or above
// INT32_MAX, and a process whose program is another file. The program
// counts as `expected` when /proc/<id>/exe names that file, the file with a
// " (deleted)" suffix (it was replaced while running), or a renamed-aside
// copy "<file>.old-<digits>-<digits>", with or without that suffix.
Result<Stopped, std::string> stop_process(std::uint64_t pid, const std::filesystem::path& expected,
                                          const StopTimings& timings = {});

// The rule of stop_process on the text of /proc/<id>/exe against the
// expected program's path (already made absolute and free of links).
bool runs_program(const std::string& exe_link, const std::string& expected);

}  // namespace velbrook::platform
