// The service home folder, the name of every file in it, and the one way
// data files are written (write_atomic).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "velbrook/platform/env.h"
#include "velbrook/platform/files.h"
#include "velbrook/result.h"

namespace velbrook::service {

using Path = std::filesystem::path;
using platform::IoResult;

// File name of the service program on this system.
inline constexpr const char* service_program_name =
#ifdef _WIN32
    "velbrookd.exe";
#else
    "velbrookd";
#endif

struct Paths {
  Path home;                // the service home folder
  std::string tmux_socket;  // the tmux socket the service keeps terminals under

  // VELBROOK_HOME when it is set and not empty (taken as bytes, unchanged),
  // else <user home>/.velbrook, else the relative ".velbrook".
  // VELBROOK_TMUX_SOCKET when set and valid UTF-8, else "velbrook".
  static Paths from_env();
  static Paths from_env(const platform::Env& env, const std::optional<Path>& user_home);

  Path attach_socket() const { return home / "attach.sock"; }
  Path log_file() const { return logs_dir() / "velbrookd.log"; }
  Path config_file() const { return home / "config.json"; }
  Path relays_file() const { return home / "relays.json"; }
  Path bin_dir() const { return home / "bin"; }
  Path devices_file() const { return home / "devices.json"; }
  Path pairing_file() const { return home / "pairing.json"; }
  Path host_key_file() const { return keys_dir() / "host.json"; }
  Path settings_file() const { return home / "settings.json"; }
  Path keys_dir() const { return home / "keys"; }
  Path hooks_dir() const { return home / "hooks"; }
  Path logs_dir() const { return home / "logs"; }
  Path pid_file() const { return home / "velbrookd.pid"; }
  Path owner_file() const { return home / "desktop-owner"; }
  Path service_program() const { return bin_dir() / service_program_name; }

  // Makes home, keys, hooks and logs (with missing parents), each 0700, in
  // that order; stops at the first failure. Existing folders are left as
  // they are.
  IoResult<void> ensure_dirs(platform::Files& files = platform::system_files()) const;
};

// The temporary file write_atomic uses beside a target in `folder`.
Path temp_name(const Path& folder, std::uint32_t pid, std::uint64_t random);
// Where a damaged file is set aside: its name followed by ".damaged".
Path damaged_name(const Path& path);

// Writes `bytes` to a new temporary file beside `path` created with `mode`
// (exactly those permission bits), flushes it to the disk and renames it
// over `path`. When anything fails the temporary file is removed and `path`
// keeps its old content; the error is the system's, unchanged. Never makes
// the folder.
IoResult<void> write_atomic(const Path& path, std::string_view bytes, std::uint32_t mode,
                            platform::Files& files = platform::system_files());
// The same, except that the last step never replaces a file: when one is at
// `path` by then, the temporary file is removed and the error is EEXIST.
IoResult<void> write_atomic_new(const Path& path, std::string_view bytes, std::uint32_t mode,
                                platform::Files& files = platform::system_files());

// Moves a file that does not parse aside as damaged_name(path) (replacing an
// older one) and writes "<path> is damaged: <error>; <what>[ (kept as
// <new>)]" and a line feed to `err`.
void quarantine_damaged(const Path& path, std::string_view error, std::string_view what,
                        platform::Files& files = platform::system_files(),
                        std::FILE* err = stderr);

}  // namespace velbrook::service
