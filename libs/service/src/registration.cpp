#include "velbrook/service/registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "velbrook/platform/process.h"
#include "velbrook/platform/text.h"
#include "velbrook/service/pipe.h"

namespace velbrook::service {
namespace {

bool space_at(std::string_view s, std::size_t i) {
  const std::string_view rest = s.substr(i);
  return platform::trim_start(rest).size() != rest.size();
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t j; (j = s.find(from, i)) != std::string::npos; i = j + from.size()) {
    out.append(s, i, j - i);
    out.append(to);
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

// The words of an ExecStart= line, as systemd splits them.
std::vector<std::string> unit_words(std::string_view s) {
  std::vector<std::string> words;
  while (true) {
    s = platform::trim_start(s);
    if (s.empty()) break;
    std::string word;
    std::size_t i = 0;
    if (s[0] == '"') {
      i = 1;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          word += s[i + 1];
          i += 2;
        } else if (s[i] == '"') {
          ++i;
          break;
        } else {
          word += s[i++];
        }
      }
    } else {
      while (i < s.size() && !space_at(s, i)) word += s[i++];
    }
    replace_all(word, "%%", "%");
    replace_all(word, "$$", "$");
    words.push_back(std::move(word));
    s = s.substr(i);
  }
  return words;
}

// The first word of a shell command line, after an optional "exec ".
std::optional<std::string> first_shell_word(std::string_view s) {
  s = platform::trim_start(s);
  if (starts_with(s, "exec ")) s.remove_prefix(5);
  s = platform::trim_start(s);
  std::string word;
  std::size_t i = 0;
  while (i < s.size() && !space_at(s, i)) {
    const char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      word += s[i + 1];
      i += 2;
    } else if (c == '\'') {
      const std::size_t end = s.find('\'', i + 1);
      const std::size_t stop = end == std::string_view::npos ? s.size() : end;
      word.append(s.substr(i + 1, stop - i - 1));
      i = stop + 1;
    } else if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
          word += s[i + 1];
          i += 2;
        } else {
          word += s[i++];
        }
      }
      ++i;
    } else {
      word += c;
      ++i;
    }
  }
  if (word.empty()) return std::nullopt;
  return word;
}

Error cannot_run(const std::string& program, std::error_code ec) {
  return Error("cannot run " + debug_quote(program) + ": " + ec.message(), ec);
}

bool ignore(const Result<Captured, Error>&) { return true; }

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

Result<Captured, Error> run_captured(const CommandLine& cmd) {
  auto r = platform::run(platform::Command{cmd.program, cmd.args});
  if (!r) return fail(cannot_run(cmd.program, r.error()));
  Captured c;
  c.success = r->success();
  const std::string joined = platform::lossy_utf8(r->out) + platform::lossy_utf8(r->err);
  c.text = std::string(platform::trim(joined));
  return c;
}

CommandLine reg_add(const ServiceDef& def) {
  return {"reg", {"add", run_key, "/v", def.name, "/t", "REG_SZ", "/d", def.text, "/f"}};
}
CommandLine reg_query(const ServiceDef& def) { return {"reg", {"query", run_key, "/v", def.name}}; }
CommandLine reg_delete(const ServiceDef& def) {
  return {"reg", {"delete", run_key, "/v", def.name, "/f"}};
}
CommandLine taskkill(std::uint32_t pid) { return {"taskkill", {"/F", "/PID", std::to_string(pid)}}; }
CommandLine systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  return {"systemctl", std::move(args)};
}
CommandLine launchctl(std::vector<std::string> args) { return {"launchctl", std::move(args)}; }

Result<std::pair<std::string, std::string>, Error> launchd_target(const ServiceDef& def) {
  auto r = run_captured({"id", {"-u"}});
  if (!r) return fail(r.error());
  if (!r->success || r->text.empty()) return fail(Error("cannot tell the user id"));
  std::string domain = "gui/" + r->text;
  std::string target = domain + "/" + def.name;
  return std::make_pair(std::move(domain), std::move(target));
}

bool daemon_is_up(const Paths& paths, const Timings& t) {
  return connect_pipe(paths.attach_socket(), t).has_value();
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::string_view s = platform::trim(text);
  if (starts_with(s, "+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

void stop_daemon_by_pid(const Paths& paths, const Timings& t) {
  if (!daemon_is_up(paths, t)) return;
  auto text = platform::system_files().read(paths.pid_file());
  if (!text) return;
  const auto pid = parse_pid(*text);
  if (!pid) return;
#ifdef _WIN32
  (void)ignore(run_captured(taskkill(*pid)));
#else
  // Only the service program of this home is stopped: a stale pid file
  // must not end whatever process has that id now.
  auto stopped = platform::stop_process(*pid, paths.service_program(),
                                        platform::StopTimings{t.kill_grace, t.poll});
  if (!stopped) {
    const std::string line = "stop the service: " + stopped.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
#endif
  wait_for([&] { return !daemon_is_up(paths, t); }, t.down, t);
}

std::optional<std::string> program_in_definition(std::string_view text) {
  std::vector<std::string> args;
  if (starts_with(text, "\"")) {
    const std::size_t end = text.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(1, end - 1));
  }
  if (const auto key = text.find("<key>ProgramArguments</key>"); key != std::string_view::npos) {
    const std::string_view rest = text.substr(key);
    const auto open = rest.find("<array>");
    const auto close = rest.find("</array>");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
      return std::nullopt;
    }
    args = plist_strings(rest.substr(open, close - open));
  } else {
    std::optional<std::string_view> exec;
    std::string_view lines = text;
    while (!exec) {
      const auto nl = lines.find('\n');
      std::string_view line = lines.substr(0, nl);
      if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
      if (starts_with(line, "ExecStart=")) exec = line.substr(10);
      if (nl == std::string_view::npos) break;
      lines.remove_prefix(nl + 1);
    }
    if (!exec) return std::nullopt;
    args = unit_words(platform::trim(*exec));
  }
  if (args.size() > 2 && !args[1].empty() && args[1].front() == '-' && args[1].back() == 'c') {
    return first_shell_word(args[2]);
  }
  if (!args.empty() && !args[0].empty()) return args[0];
  return std::nullopt;
}

std::optional<Path> find_program(std::string_view name, const platform::Env& env) {
  auto path = env.bytes("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const Path candidate = Path(std::string(dir)) / std::string(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<std::string> windows_search_path(std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  bool quoted = false;
  for (char c : path) {
    if (c == '"') quoted = !quoted;
    else if (c == ';' && !quoted) parts.push_back(std::exchange(part, {}));
    else part += c;
  }
  parts.push_back(std::move(part));
  return parts;
}

std::vector<std::string> windows_candidates(const std::optional<std::string>& path,
                                            const std::optional<std::string>& pathext,
                                            std::string_view name) {
  std::vector<std::string> out;
  if (!path) return out;
  const std::string exts = pathext.value_or(".COM;.EXE;.BAT;.CMD");
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto semi = exts.find(';', start);
    pieces.push_back(exts.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  for (const auto& dir : windows_search_path(*path)) {
    for (const auto& ext : pieces) {
      const std::string file = std::string(name) + ext;
      if (dir.empty()) out.push_back(file);
      else if (dir.back() == '\\' || dir.back() == '/') out.push_back(dir + file);
      else out.push_back(dir + "\\" + file);
    }
  }
  return out;
}

// Registration, by kind.

bool ServiceDef::is_registered(const Timings&) const {
  Result<Captured, Error> r = Captured{};
  switch (kind) {
    case ServiceKind::Windows:
      r = run_captured(reg_query(*this));
      break;
    case ServiceKind::Systemd:
      r = run_captured(systemctl({"is-enabled", name}));
      break;
    case ServiceKind::Launchd: {
      auto target = launchd_target(*this);
      if (!target) return false;
      r = run_captured(launchctl({"print", target->second}));
      break;
    }
  }
  return r && r->success;
}

Result<void, Error> ServiceDef::install(const Paths& paths, const Timings& t) const {
  auto& files = platform::system_files();
  // A home whose socket path cannot be bound can never answer: say so now
  // instead of waiting for a service that cannot come up.
  if (auto addr = socket_address(paths.attach_socket()); !addr) return fail(addr.error());
  if (auto r = paths.ensure_dirs(files); !r) return fail(Error::io(r.error()));
  if (const Path parent = file.parent_path(); !parent.empty()) {
    if (auto r = files.make_dirs(parent, 0755); !r) return fail(Error::io(r.error()));
  }
  auto write_file = [&]() -> Result<void, Error> {
    if (auto r = write_atomic(file, text, 0644, files); !r) return fail(Error::io(r.error()));
    return {};
  };
  switch (kind) {
    case ServiceKind::Windows: {
      stop_daemon_by_pid(paths, t);
      (void)files.remove(paths.owner_file());
      if (auto r = write_file(); !r) return r;
      auto added = run_captured(reg_add(*this));
      if (!added) return fail(added.error());
      if (!added->success) {
        return fail(Error("the entry to start at login could not be written: " + added->text));
      }
      auto program = program_in_definition(text);
      if (!program) return fail(Error("no program to start"));
      platform::Command start{*program, {"start"}};
      start.capture = false;
      auto started = platform::run(start);
      if (!started) return fail(Error::io(started.error()));
      if (!started->success()) return fail(Error("the daemon could not be started"));
      break;
    }
    case ServiceKind::Systemd: {
      stop_daemon_by_pid(paths, t);
      // Every install clears the desktop's claim; only the desktop's own
      // install writes it again, after the service answered.
      (void)files.remove(paths.owner_file());
      if (auto r = write_file(); !r) return r;
      auto reload = run_captured(systemctl({"daemon-reload"}));
      if (!reload) return fail(reload.error());
      if (!reload->success) {
        return fail(Error("systemctl --user is not usable here: " + reload->text));
      }
      (void)ignore(run_captured(systemctl({"stop", name})));
      auto enabled = run_captured(systemctl({"enable", "--now", name}));
      if (!enabled) return fail(enabled.error());
      if (!enabled->success) {
        return fail(Error("systemctl could not start " + name + ": " + enabled->text));
      }
      break;
    }
    case ServiceKind::Launchd: {
      auto target = launchd_target(*this);
      if (!target) return fail(target.error());
      if (is_registered(t)) {
        (void)ignore(run_captured(launchctl({"bootout", target->second})));
        wait_for([&] { return !is_registered(t); }, t.unload, t);
      }
      stop_daemon_by_pid(paths, t);
      (void)files.remove(paths.owner_file());
      if (auto r = write_file(); !r) return r;
      (void)ignore(run_captured(launchctl({"enable", target->second})));
      auto boot = run_captured(launchctl({"bootstrap", target->first, file.string()}));
      if (!boot) return fail(boot.error());
      if (!boot->success) {
        return fail(Error("launchctl could not load " + platform::lossy_utf8(file.string()) +
                          ": " + boot->text));
      }
      break;
    }
  }
  if (wait_for([&] { return daemon_is_up(paths, t); }, t.up, t)) return {};
  return fail(Error("installed, but the daemon did not come up; see " +
                    platform::lossy_utf8(paths.log_file().string())));
}

Result<bool, Error> ServiceDef::uninstall(const Paths& paths, const Timings& t) const {
  auto& files = platform::system_files();
  const bool existed = files.stat(file).has_value() || is_registered(t);
  switch (kind) {
    case ServiceKind::Windows:
      (void)ignore(run_captured(reg_delete(*this)));
      stop_daemon_by_pid(paths, t);
      (void)files.remove(paths.owner_file());
      break;
    case ServiceKind::Systemd:
      (void)ignore(run_captured(systemctl({"disable", "--now", name})));
      (void)files.remove(paths.owner_file());
      break;
    case ServiceKind::Launchd: {
      auto target = launchd_target(*this);
      if (!target) return fail(target.error());
      (void)ignore(run_captured(launchctl({"bootout", target->second})));
      wait_for([&] { return !is_registered(t); }, t.unload, t);
      (void)files.remove(paths.owner_file());
      break;
    }
  }
  if (auto r = files.remove(file); !r && r.error() != std::errc::no_such_file_or_directory) {
    return fail(Error::io(r.error()));
  }
  if (kind == ServiceKind::Systemd) (void)ignore(run_captured(systemctl({"daemon-reload"})));
  wait_for([&] { return !daemon_is_up(paths, t); }, t.down, t);
  return existed;
}

}  // namespace velbrook::service
