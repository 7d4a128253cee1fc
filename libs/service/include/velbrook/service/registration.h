// Registering the service to start at login, telling whether it is
// registered and running, and removing it again; with the pieces these are
// made of (outside commands, the launchd names, finding a program).
//
// ServiceDef::install, ServiceDef::is_registered and ServiceDef::uninstall
// are declared in definition.h. Everything here blocks the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velbrook/platform/env.h"
#include "velbrook/result.h"
#include "velbrook/service/definition.h"
#include "velbrook/service/error.h"
#include "velbrook/service/paths.h"
#include "velbrook/service/timings.h"

namespace velbrook::service {

// The program and its arguments, each passed as one argument.
struct CommandLine {
  std::string program;
  std::vector<std::string> args;
};

struct Captured {
  bool success = false;  // exited with code 0
  std::string text;      // stdout then stderr, made valid UTF-8, trimmed
};

// Runs a command with stdin from /dev/null and both outputs captured.
// Fails only when it cannot be started: "cannot run \"<program>\": <error>".
Result<Captured, Error> run_captured(const CommandLine& cmd);

// The program name quoted as a debug form: in double quotes, with
// backslashes, quotes and control characters escaped.
std::string debug_quote(std::string_view text);

inline constexpr const char* run_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The outside command lines, as run.
CommandLine reg_add(const ServiceDef& def);
CommandLine reg_query(const ServiceDef& def);
CommandLine reg_delete(const ServiceDef& def);
CommandLine taskkill(std::uint32_t pid);
CommandLine systemctl(std::vector<std::string> args);  // "--user" added first
CommandLine launchctl(std::vector<std::string> args);

// ("gui/<uid>", "gui/<uid>/<name>") from `id -u`; "cannot tell the user id"
// when it fails or prints nothing.
Result<std::pair<std::string, std::string>, Error> launchd_target(const ServiceDef& def);

// True when the service pipe opens now.
bool daemon_is_up(const Paths& paths, const Timings& t = {});

// Stops the running service by the id in its pid file, when the service
// answers and the file holds a number. Only a process that runs the
// service program of this home (Paths::service_program) is stopped. Then
// waits up to Timings::down for the pipe to stop answering. Never fails.
void stop_daemon_by_pid(const Paths& paths, const Timings& t = {});

// The pid file's number: white space around it, one optional "+", digits,
// at most 2^32 - 1.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// Which program a definition text starts (Run value, property list or unit).
std::optional<std::string> program_in_definition(std::string_view text);

// The first executable regular file named `name` in a folder of PATH (split
// at ":", empty parts skipped).
std::optional<Path> find_program(std::string_view name,
                                 const platform::Env& env = platform::process_env());

// The Windows search: PATH split at ";" (a part in double quotes taken whole
// without its quotes), in each folder the name with each PATHEXT piece
// (".COM;.EXE;.BAT;.CMD" when PATHEXT is unset or not valid; an empty piece
// is the bare name). Pure: `is_file` tells whether a candidate is a file.
std::vector<std::string> windows_search_path(std::string_view path);
std::vector<std::string> windows_candidates(const std::optional<std::string>& path,
                                            const std::optional<std::string>& pathext,
                                            std::string_view name);
template <class IsFile>
std::optional<std::string> windows_find_program(const std::optional<std::string>& path,
                                                const std::optional<std::string>& pathext,
                                                std::string_view name, IsFile&& is_file) {
  for (auto& c : windows_candidates(path, pathext, name)) {
    if (is_file(c)) return c;
  }
  return std::nullopt;
}

// Polls `cond` every t.poll until `limit` has passed on a monotonic clock,
// then tests it once more. True as soon as it holds.
template <class Cond>
bool wait_for(Cond&& cond, std::chrono::milliseconds limit, const Timings& t);

}  // namespace velbrook::service

#include <chrono>
#include <thread>

namespace velbrook::service {

template <class Cond>
bool wait_for(Cond&& cond, std::chrono::milliseconds limit, const Timings& t) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(t.poll, deadline - now));
  }
  return cond();
}

}  // namespace velbrook::service
