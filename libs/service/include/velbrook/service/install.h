// Installing the service beside the desktop program: its programs copied
// from the program's own folder into the service home's bin folder,
// registered and started, the desktop's claim on it ("desktop-owner"),
// updating and removing it, the configuration backups, and the advice
// whether the running service should be updated.
//
// Everything here blocks; the callers run it where blocking is allowed and
// let only one of these operations run at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velbrook/platform/files.h"
#include "velbrook/result.h"
#include "velbrook/service/enable_problem.h"
#include "velbrook/service/error.h"
#include "velbrook/service/paths.h"
#include "velbrook/service/status.h"
#include "velbrook/service/timings.h"

namespace velbrook::service {

// The second program installed beside the service.
inline constexpr const char* desktop_program_name =
#ifdef _WIN32
    "velbrook.exe";
#else
    "velbrook";
#endif

// The programs, in the order they are copied.
inline constexpr std::array<const char*, 2> program_names = {service_program_name, desktop_program_name};

// The version of the service programs this build carries.
inline constexpr std::string_view shipped_version = VELBROOK_VERSION;

// Where a program is staged in the target folder: "." + name + ".new".
Path staged_name(const Path& target_dir, std::string_view name);
// Where a replaced program is moved aside: its path + ".old-<pid>-<nanos>".
Path old_copy_name(const Path& file, std::uint32_t pid, std::uint64_t nanos);

// The folder of the running program's executable.
Result<Path, EnableProblem> app_folder();

// "<name> cannot be taken from the app: <cause>".
Error cannot_take_error(std::string_view name, std::error_code ec);

// Copies both programs from `source` into `target` (made when missing):
// each one that differs is staged first (mode 0755), then the running
// files are moved aside and the staged ones renamed into place; on a
// failure everything is rolled back as far as it can be. Old copies are
// deleted afterwards where the system allows it. True when anything was
// placed; a program already there with the same bytes and mode 0755 needs
// nothing.
Result<bool, Error> copy_programs(const Path& source, const Path& target,
                                  platform::Files& files = platform::system_files());

// The home's folders, then copy_programs into its bin folder.
Result<void, EnableProblem> install_programs(const Path& source, const Paths& paths,
                                             platform::Files& files = platform::system_files());

// Registers and starts bin/velbrookd and, once it answers, writes this
// program's path to desktop-owner (0600). A failed start is the start
// problem: why is the last line the service logged since the attempt
// began, else the failure's text; log is the log file's path.
Result<void, EnableProblem> install_desktop_service(const Paths& paths, const Timings& t = {});

// The last non-empty line, trimmed, written to the log at or after
// `offset`; reads at most the last 64 KiB.
std::optional<std::string> last_log_line(const Path& log, std::uint64_t offset);

// What the start-at-login definition of bin/velbrookd names.
struct Registered {
  bool definition = false;             // a definition file was found
  std::optional<std::string> program;  // the program it starts, when it names one
  bool operator==(const Registered&) const = default;
};
Registered registered_program(const Paths& paths);

// Whether the owner file's content names this executable. Paths compare
// exactly where file names are case-sensitive; on Windows ASCII letters
// compare without regard to case.
bool owner_names(std::string_view owner, std::string_view exe);
// Whether a program text names the same path: the same bytes, or the same
// components in the same order.
bool same_program(std::string_view program, std::string_view path);

// True only when desktop-owner names this very executable and the
// registration runs the bin folder's service program.
bool desktop_owns_service(const Paths& paths);

// Unregisters and stops the service.
Result<void, Error> remove_desktop_service(const Paths& paths, const Timings& t = {});

// The name of the n-th backup of config.json: "config.json.before-<n>" for
// k = 1, else "config.json.before-<n>-<k>".
std::string backup_name(std::uint64_t n, std::uint64_t k);
// Copies config.json to the first backup name that is free (0600).
Result<void, EnableProblem> backup_config(const Paths& paths, std::uint64_t n,
                                          platform::Files& files = platform::system_files());

// This computer's service as the link to it knows it.
struct LocalState {
  enum class Is : std::uint8_t { no_answer, older, known };
  Is is = Is::no_answer;
  Local local;  // when known

  static LocalState no_answer() { return {}; }
  static LocalState older() { return {Is::older, {}}; }
  static LocalState known(Local l) { return {Is::known, std::move(l)}; }
};

enum class UpdateAdvice : std::uint8_t { now, ask, leave };
// "now", "ask" or "leave".
std::string_view advice_text(UpdateAdvice a);

// A version text as numbers: trimmed, split at ".", each part an unsigned
// 32-bit decimal (one optional "+").
std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text);

// Whether to update the running service: an older one is updated now when
// it is ours, offered otherwise; no answer or an unreadable version leaves
// it, a service too old to answer is offered.
UpdateAdvice compare_versions(bool ours, std::string_view shipped, const LocalState& state);

// The bodies of the start, update and bring-up commands.
Result<void, EnableProblem> start_service_blocking(const Path& source, const Timings& t = {});
Result<void, EnableProblem> update_service_blocking(const Path& source, const Paths& paths, bool now,
                                                    const Timings& t = {});
Result<void, EnableProblem> bring_up_service_blocking(const Paths& paths, const Timings& t = {});

}  // namespace velbrook::service
