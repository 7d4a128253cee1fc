#include "velbrook/service/paths.h"

#include <unistd.h>

#include <string>

namespace velbrook::service {

Paths Paths::from_env() {
  const auto& env = platform::process_env();
  return from_env(env, platform::user_home(env));
}

Paths Paths::from_env(const platform::Env& env, const std::optional<Path>& user_home) {
  Paths p;
  // An empty value counts as unset: it would otherwise put the service's
  // files in whatever folder the program happens to run in.
  if (auto home = env.bytes("VELBROOK_HOME"); home && !home->empty()) {
    p.home = Path(*home);
  } else if (user_home) {
    p.home = *user_home / ".velbrook";
  } else {
    p.home = Path(".velbrook");
  }
  p.tmux_socket = env.text("VELBROOK_TMUX_SOCKET").value_or("velbrook");
  return p;
}

IoResult<void> Paths::ensure_dirs(platform::Files& files) const {
  for (const Path& dir : {home, keys_dir(), hooks_dir(), logs_dir()}) {
    if (auto r = files.make_dirs(dir, 0700); !r) return r;
  }
  return {};
}

Path temp_name(const Path& folder, std::uint32_t pid, std::uint64_t random) {
  return folder / (".tmp-" + std::to_string(pid) + "-" + std::to_string(random));
}

Path damaged_name(const Path& path) {
  Path out = path;
  out += ".damaged";
  return out;
}

namespace {

IoResult<void> write_through_temp(const Path& path, std::string_view bytes, std::uint32_t mode,
                                  platform::Files& files, bool replace) {
  Path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const Path temp = temp_name(folder, static_cast<std::uint32_t>(::getpid()), platform::random_u64());
  auto fd = files.create_new(temp, static_cast<mode_t>(mode));
  if (!fd) return fail(fd.error());

  auto written = files.write(*fd, bytes);
  if (written) written = files.sync(*fd);
  auto closed = files.close(*fd);
  if (written && !closed) written = closed;
  if (!written) {
    (void)files.remove(temp);
    return written;
  }
  auto renamed = replace ? files.rename(temp, path) : files.rename_noreplace(temp, path);
  if (!renamed) {
    // Leave nothing behind: the target still has its old content.
    (void)files.remove(temp);
    return renamed;
  }
  return {};
}

}  // namespace

IoResult<void> write_atomic(const Path& path, std::string_view bytes, std::uint32_t mode,
                            platform::Files& files) {
  return write_through_temp(path, bytes, mode, files, true);
}

IoResult<void> write_atomic_new(const Path& path, std::string_view bytes, std::uint32_t mode,
                                platform::Files& files) {
  return write_through_temp(path, bytes, mode, files, false);
}

void quarantine_damaged(const Path& path, std::string_view error, std::string_view what,
                        platform::Files& files, std::FILE* err) {
  const Path aside = damaged_name(path);
  std::string kept;
  if (files.rename(path, aside)) kept = " (kept as " + aside.string() + ")";
  std::string line = path.string();
  line += " is damaged: ";
  line += error;
  line += "; ";
  line += what;
  line += kept;
  line += '\n';
  if (err) {
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
  }
}

}  // namespace velbrook::service
