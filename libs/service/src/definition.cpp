#include "velbrook/service/definition.h"

#include <mutex>

#include "velbrook/platform/process.h"
#include "velbrook/platform/text.h"

namespace velbrook::service {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (true) {
    const std::size_t j = s.find(from, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    out.append(to);
    i = j + from.size();
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

std::string display(const Path& p) { return platform::lossy_utf8(p.string()); }

struct KindInfo {
  const char* default_name;
  const char* folder;  // under the user's home; empty for the service home
  const char* suffix;
};

KindInfo info(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::Launchd:
      return {"com.velbrook.velbrookd", "Library/LaunchAgents", ".plist"};
    case ServiceKind::Systemd:
      return {"velbrookd", ".config/systemd/user", ".service"};
    case ServiceKind::Windows:
      break;
  }
  return {"velbrookd", "", ".startup"};
}

// Refuses values that would break the definition's lines or markup.
Result<void, Error> check_plain(std::string_view value, const std::string& what) {
  if (platform::has_control(value)) return fail(Error(what + " holds a control character"));
  return {};
}

std::string launchd_text(const ServiceSpec& s, const std::string& name) {
  const std::string log = display(s.paths->log_file());
  std::string t;
  auto line = [&](int tabs, const std::string& text) {
    t.append(static_cast<std::size_t>(tabs), '\t');
    t += text;
    t += '\n';
  };
  auto str = [](const std::string& v) { return "<string>" + xml_escape(v) + "</string>"; };
  line(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  line(0,
       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">");
  line(0, "<plist version=\"1.0\">");
  line(0, "<dict>");
  line(1, "<key>Label</key>");
  line(1, str(name));
  line(1, "<key>ProgramArguments</key>");
  line(1, "<array>");
  line(2, str(s.shell));
  line(2, "<string>-lc</string>");
  line(2, str(command_text(s.program)));
  line(1, "</array>");
  if (!s.env.empty()) {
    line(1, "<key>EnvironmentVariables</key>");
    line(1, "<dict>");
    for (const auto& [k, v] : s.env) {
      line(2, "<key>" + xml_escape(k) + "</key>");
      line(2, str(v));
    }
    line(1, "</dict>");
  }
  line(1, "<key>RunAtLoad</key>");
  line(1, "<true/>");
  line(1, "<key>KeepAlive</key>");
  line(1, "<dict>");
  line(2, "<key>SuccessfulExit</key>");
  line(2, "<false/>");
  line(1, "</dict>");
  line(1, "<key>ThrottleInterval</key>");
  line(1, "<integer>10</integer>");
  line(1, "<key>AbandonProcessGroup</key>");
  line(1, "<true/>");
  line(1, "<key>WorkingDirectory</key>");
  line(1, str(display(s.user_home)));
  line(1, "<key>StandardOutPath</key>");
  line(1, str(log));
  line(1, "<key>StandardErrorPath</key>");
  line(1, str(log));
  line(0, "</dict>");
  line(0, "</plist>");
  return t;
}

std::string systemd_text(const ServiceSpec& s) {
  const std::string log = systemd_path(display(s.paths->log_file()));
  std::string t;
  t += "[Unit]\n";
  t += "Description=velbrookd, terminals on this computer for your phone\n";
  t += "After=network-online.target\n";
  t += "\n";
  t += "[Service]\n";
  t += "ExecStart=" + systemd_quote(s.shell) + " -lc " + systemd_quote(command_text(s.program)) + "\n";
  for (const auto& [k, v] : s.env) t += "Environment=" + systemd_env_quote(k + "=" + v) + "\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=10\n";
  t += "# Terminals live in tmux and must outlive the daemon.\n";
  t += "KillMode=process\n";
  t += "StandardOutput=append:" + log + "\n";
  t += "StandardError=append:" + log + "\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=default.target\n";
  return t;
}

}  // namespace

ServiceKind native_kind() {
#if defined(_WIN32)
  return ServiceKind::Windows;
#elif defined(__APPLE__)
  return ServiceKind::Launchd;
#else
  return ServiceKind::Systemd;
#endif
}

Result<ServiceDef, Error> ServiceDef::create(const Paths& paths, const Path& program) {
  const auto& env = platform::process_env();
  return create(paths, program, env, platform::user_home(env), native_kind());
}

Result<ServiceDef, Error> ServiceDef::create(const Paths& paths, const Path& program,
                                             const platform::Env& env,
                                             const std::optional<Path>& user_home,
                                             ServiceKind kind) {
  if (!user_home) return fail(Error("the home folder is not known"));
  ServiceSpec given;
  given.shell = env.text("SHELL").value_or("/bin/sh");
  given.env = service_env({"VELBROOK_HOME", "VELBROOK_TMUX_SOCKET"}, env);
  given.name_override = env.text("VELBROOK_SERVICE_NAME");
  if (auto dir = env.bytes("VELBROOK_SERVICE_DIR")) given.dir_override = Path(*dir);
  given.kind = kind;
  given.paths = &paths;
  given.program = program;
  given.user_home = *user_home;
  return render(given);
}

Result<ServiceDef, Error> ServiceDef::render(const ServiceSpec& given) {
  const KindInfo k = info(given.kind);
  ServiceDef def;
  def.kind = given.kind;
  def.name = given.name_override.value_or(k.default_name);
  Path folder;
  if (given.dir_override) folder = *given.dir_override;
  else if (given.kind == ServiceKind::Windows) folder = given.paths->home;
  else folder = given.user_home / k.folder;
  def.file = folder / (def.name + k.suffix);

  // Every value that reaches the text, checked before anything is built.
  std::vector<std::pair<std::string, std::string>> checks = {
      {def.name, "the service name"},
      {given.program.string(), "the service program path"},
  };
  if (given.kind != ServiceKind::Windows) {
    checks.emplace_back(given.shell, "the login shell");
    checks.emplace_back(given.paths->log_file().string(), "the service log path");
    for (const auto& [name, value] : given.env) {
      checks.emplace_back(name, "an environment variable name");
      checks.emplace_back(value, name);
    }
  }
  if (given.kind == ServiceKind::Launchd) checks.emplace_back(given.user_home.string(), "the home folder path");
  for (const auto& [value, what] : checks) {
    if (auto r = check_plain(value, what); !r) return fail(r.error());
  }

  switch (given.kind) {
    case ServiceKind::Windows:
      def.text = "\"" + display(given.program) + "\" start";
      break;
    case ServiceKind::Launchd:
      def.text = launchd_text(given, def.name);
      break;
    case ServiceKind::Systemd:
      def.text = systemd_text(given);
      break;
  }
  return def;
}

EnvPairs service_env(const std::vector<std::string>& names, const platform::Env& env) {
  EnvPairs out;
  for (const auto& n : names) {
    if (auto v = env.text(n)) out.emplace_back(n, *v);
  }
  return out;
}

std::string command_text(const Path& program) {
  std::string p = display(program);
  replace_all(p, "'", "'\\''");
  return "exec '" + p + "' run";
}

std::string systemd_env_quote(std::string_view text) {
  std::string s(text);
  replace_all(s, "\\", "\\\\");
  replace_all(s, "\"", "\\\"");
  replace_all(s, "%", "%%");
  return "\"" + s + "\"";
}

// As an Environment= value, and "$" doubled too: ExecStart= expands it.
std::string systemd_quote(std::string_view text) {
  std::string s = systemd_env_quote(text);
  replace_all(s, "$", "$$");
  return s;
}

std::string systemd_path(std::string_view text) {
  std::string s(text);
  replace_all(s, "%", "%%");
  return s;
}

std::string xml_escape(std::string_view text) {
  std::string s(text);
  replace_all(s, "&", "&amp;");
  replace_all(s, "<", "&lt;");
  replace_all(s, ">", "&gt;");
  return s;
}

std::string xml_unescape(std::string_view text) {
  std::string s(text);
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&apos;", "'");
  replace_all(s, "&amp;", "&");
  return s;
}

std::vector<std::string> plist_strings(std::string_view text) {
  constexpr std::string_view open = "<string>";
  constexpr std::string_view close = "</string>";
  std::vector<std::string> out;
  std::size_t at = text.find(open);
  while (at != std::string_view::npos) {
    const std::size_t start = at + open.size();
    const std::size_t next = text.find(open, start);
    const std::string_view piece =
        text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (const std::size_t end = piece.find(close); end != std::string_view::npos) {
      out.push_back(xml_unescape(piece.substr(0, end)));
    }
    at = next;
  }
  return out;
}

std::string compute_host_name(const platform::Env& env) {
  if (auto name = env.text("COMPUTERNAME"); name && !name->empty()) return *name;
  std::string out;
  if (auto r = platform::run(platform::Command{"hostname", {}})) out = std::move(r->out);
  const std::string text = platform::lossy_utf8(out);
  std::string trimmed(platform::trim(text));
  constexpr std::string_view local = ".local";
  while (trimmed.size() >= local.size() &&
         std::string_view(trimmed).substr(trimmed.size() - local.size()) == local) {
    trimmed.resize(trimmed.size() - local.size());
  }
  if (trimmed.empty()) return "computer";
  return trimmed;
}

const std::string& host_name() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] { name = compute_host_name(platform::process_env()); });
  return name;
}

}  // namespace velbrook::service
