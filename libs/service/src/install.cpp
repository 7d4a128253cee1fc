#include "velbrook/service/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "velbrook/platform/env.h"
#include "velbrook/platform/text.h"
#include "velbrook/service/definition.h"
#include "velbrook/service/registration.h"

namespace velbrook::service {
namespace {

std::string display(const Path& p) { return platform::lossy_utf8(p.string()); }

std::uint64_t now_nanos() {
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = i;
    while (j < p.size() && !is_separator(p[j])) ++j;
    if (j > i) out.push_back(p.substr(i, j - i));
    else if (i == 0 && j < p.size()) out.push_back("/");  // the root
    i = j + 1;
  }
  return out;
}

struct Replacement {
  Path target;
  std::optional<Path> old_copy;
};

}  // namespace

Path staged_name(const Path& target_dir, std::string_view name) {
  return target_dir / ("." + std::string(name) + ".new");
}

Path old_copy_name(const Path& file, std::uint32_t pid, std::uint64_t nanos) {
  Path out = file;
  out += ".old-" + std::to_string(pid) + "-" + std::to_string(nanos);
  return out;
}

Result<Path, EnableProblem> app_folder() {
  auto exe = platform::exe_path();
  if (!exe) return fail(EnableProblem::from_io(exe.error()));
  if (!exe->has_parent_path() || exe->parent_path() == *exe) {
    return fail(EnableProblem::copy("the app has no folder"));
  }
  return exe->parent_path();
}

Error cannot_take_error(std::string_view name, std::error_code ec) {
  return Error(std::string(name) + " cannot be taken from the app: " + ec.message(), ec);
}

Result<bool, Error> copy_programs(const Path& source, const Path& target, platform::Files& files) {
  if (auto r = files.make_dirs(target, 0755); !r) return fail(Error::io(r.error()));

  std::vector<std::pair<std::string, Path>> staged;  // name, staged path
  auto drop_staged = [&] {
    for (const auto& s : staged) (void)files.remove(s.second);
  };
  for (const char* name : program_names) {
    auto bytes = files.read(source / name);
    if (!bytes) {
      drop_staged();
      return fail(cannot_take_error(name, bytes.error()));
    }
    const Path placed = target / name;
    if (auto have = files.read(placed); have && *have == *bytes) {
      // Same program; it must also be startable.
      if (auto info = files.stat(placed); info && info->mode == 0755) continue;
    }
    const Path stage = staged_name(target, name);
    staged.emplace_back(name, stage);
    (void)files.remove(stage);  // a leftover of an earlier attempt
    auto fd = files.create_new(stage, 0755);
    Result<void, std::error_code> ok;
    if (!fd) {
      ok = fail(fd.error());
    } else {
      ok = files.write(*fd, *bytes);
      if (ok) ok = files.sync(*fd);
      auto closed = files.close(*fd);
      if (ok && !closed) ok = closed;
    }
    if (!ok) {
      drop_staged();
      return fail(Error::io(ok.error()));
    }
  }

  std::vector<Replacement> done;
  auto roll_back = [&](std::error_code cause) -> Error {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (!it->old_copy) {
        (void)files.remove(it->target);
      } else if (auto r = files.rename(*it->old_copy, it->target); !r) {
        return Error::io(r.error());
      }
    }
    drop_staged();
    return Error::io(cause);
  };
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (const auto& [name, stage] : staged) {
    const Path placed = target / name;
    std::optional<Path> old_copy;
    auto info = files.stat(placed);
    if (!info && info.error() != std::errc::no_such_file_or_directory) return fail(roll_back(info.error()));
    if (info) {
      old_copy = old_copy_name(placed, pid, now_nanos());
      if (auto r = files.rename(placed, *old_copy); !r) return fail(roll_back(r.error()));
    }
    done.push_back({placed, old_copy});
    if (auto r = files.rename(stage, placed); !r) return fail(roll_back(r.error()));
  }
  // A program that still runs keeps its old copy where the system refuses
  // to delete it.
  for (const auto& d : done) {
    if (d.old_copy) (void)files.remove(*d.old_copy);
  }
  return !staged.empty();
}

Result<void, EnableProblem> install_programs(const Path& source, const Paths& paths, platform::Files& files) {
  if (auto r = paths.ensure_dirs(files); !r) return fail(EnableProblem::from_io(r.error()));
  if (auto r = copy_programs(source, paths.bin_dir(), files); !r) return fail(EnableProblem::copy(r.error().text));
  return {};
}

Result<void, EnableProblem> install_desktop_service(const Paths& paths, const Timings& t) {
  const Path log = paths.log_file();
  std::uint64_t offset = 0;
  if (auto info = platform::system_files().stat(log)) offset = info->size;
  auto installed = [&]() -> Result<void, Error> {
    auto def = ServiceDef::create(paths, paths.service_program());
    if (!def) return fail(def.error());
    return def->install(paths, t);
  }();
  if (!installed) {
    std::string why = last_log_line(log, offset).value_or(installed.error().text);
    return fail(EnableProblem::start(std::move(why), display(log)));
  }
  auto exe = platform::exe_path();
  if (!exe) return fail(EnableProblem::from_io(exe.error()));
  if (auto r = write_atomic(paths.owner_file(), display(*exe), 0600); !r) {
    return fail(EnableProblem::from_io(r.error()));
  }
  return {};
}

std::optional<std::string> last_log_line(const Path& log, std::uint64_t offset) {
  constexpr std::uint64_t window = 65536;
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  bool ok = false;
  if (const off_t size = ::lseek(fd, 0, SEEK_END); size >= 0) {
    const auto usize = static_cast<std::uint64_t>(size);
    const std::uint64_t from = std::max(offset, usize > window ? usize - window : 0);
    if (from <= static_cast<std::uint64_t>(INT64_MAX) && ::lseek(fd, static_cast<off_t>(from), SEEK_SET) >= 0) {
      ok = true;
      char buf[8192];
      while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  const std::string text = platform::lossy_utf8(bytes);
  std::string_view rest = text;
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  while (true) {
    const auto nl = rest.rfind('\n');
    const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    const std::string_view trimmed = platform::trim(line);
    if (!trimmed.empty()) return std::string(trimmed);
    if (nl == std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, nl);
  }
}

Registered registered_program(const Paths& paths) {
  auto def = ServiceDef::create(paths, paths.service_program());
  if (!def) return {};
  auto text = platform::system_files().read(def->file);
  if (!text) return {};
  return {true, program_in_definition(*text)};
}

bool owner_names(std::string_view owner, std::string_view exe) {
#ifdef _WIN32
  return owner.size() == exe.size() &&
         std::equal(owner.begin(), owner.end(), exe.begin(), [](char a, char b) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
#else
  // File names here are case-sensitive: another case is another program.
  return owner == exe;
#endif
}

bool same_program(std::string_view program, std::string_view path) {
  return program == path || components(program) == components(path);
}

bool desktop_owns_service(const Paths& paths) {
  auto exe = platform::exe_path();
  if (!exe) return false;
  auto owner = platform::system_files().read(paths.owner_file());
  if (!owner || !owner_names(*owner, display(*exe))) return false;
  const Registered reg = registered_program(paths);
  return reg.program && same_program(*reg.program, display(paths.service_program()));
}

Result<void, Error> remove_desktop_service(const Paths& paths, const Timings& t) {
  auto def = ServiceDef::create(paths, paths.service_program());
  if (!def) return fail(def.error());
  auto r = def->uninstall(paths, t);
  if (!r) return fail(r.error());
  return {};
}

std::string backup_name(std::uint64_t n, std::uint64_t k) {
  std::string name = "config.json.before-" + std::to_string(n);
  if (k > 1) name += "-" + std::to_string(k);
  return name;
}

Result<void, EnableProblem> backup_config(const Paths& paths, std::uint64_t n, platform::Files& files) {
  Path name;
  for (std::uint64_t k = 1;; ++k) {
    name = paths.home / backup_name(n, k);
    if (!files.stat(name)) break;
  }
  auto bytes = files.read(paths.config_file());
  if (!bytes) return fail(EnableProblem::from_io(bytes.error()));
  if (auto r = write_atomic(name, *bytes, 0600, files); !r) return fail(EnableProblem::from_io(r.error()));
  return {};
}

std::string_view advice_text(UpdateAdvice a) {
  switch (a) {
    case UpdateAdvice::now: return "now";
    case UpdateAdvice::ask: return "ask";
    case UpdateAdvice::leave: break;
  }
  return "leave";
}

std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text) {
  std::string_view rest = platform::trim(text);
  std::vector<std::uint32_t> out;
  while (true) {
    const auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > UINT32_MAX) return std::nullopt;
    }
    out.push_back(static_cast<std::uint32_t>(v));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

UpdateAdvice compare_versions(bool ours, std::string_view shipped, const LocalState& state) {
  switch (state.is) {
    case LocalState::Is::no_answer: return UpdateAdvice::leave;
    case LocalState::Is::older: return UpdateAdvice::ask;
    case LocalState::Is::known: break;
  }
  const auto want = parse_version(shipped);
  const auto have = parse_version(state.local.version);
  if (!want || !have) return UpdateAdvice::leave;
  // Lexicographic order: at the first difference the smaller is older, and
  // a list that is the start of the other is the older one.
  if (*have < *want) return ours ? UpdateAdvice::now : UpdateAdvice::ask;
  return UpdateAdvice::leave;
}

Result<void, EnableProblem> start_service_blocking(const Path& source, const Timings& t) {
  const Paths paths = Paths::from_env();
  if (auto r = install_programs(source, paths); !r) return r;
  return install_desktop_service(paths, t);
}

Result<void, EnableProblem> update_service_blocking(const Path& source, const Paths& paths, bool now,
                                                    const Timings& t) {
  auto placed = copy_programs(source, paths.bin_dir());
  if (!placed) return fail(EnableProblem::copy(placed.error().text));
  if (*placed || now) return install_desktop_service(paths, t);
  return {};
}

Result<void, EnableProblem> bring_up_service_blocking(const Paths& paths, const Timings& t) {
  return install_desktop_service(paths, t);
}

}  // namespace velbrook::service
