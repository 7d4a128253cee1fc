// What is registered to start the service at login: the definition value
// (name, file, text, kind), the three texts it can have, their quoting rules,
// and this computer's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velbrook/platform/env.h"
#include "velbrook/result.h"
#include "velbrook/service/error.h"
#include "velbrook/service/paths.h"
#include "velbrook/service/timings.h"

namespace velbrook::service {

enum class ServiceKind : std::uint8_t {
  Launchd = 0,  // a launchd agent property list, loaded with launchctl
  Systemd = 1,  // a systemd user unit, driven with systemctl --user
  Windows = 2,  // the per-user Run registry value plus a ".startup" file
};

// The kind this build registers: systemd on Linux.
ServiceKind native_kind();

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct ServiceSpec {
  EnvPairs env;                            // passed on to the service
  std::optional<std::string> name_override;  // VELBROOK_SERVICE_NAME
  std::optional<Path> dir_override;          // VELBROOK_SERVICE_DIR
  const Paths* paths = nullptr;
  Path program;      // the service program to start
  std::string shell; // the login shell
  Path user_home;
  ServiceKind kind = ServiceKind::Systemd;
};

struct ServiceDef {
  std::string name;  // launchd label, unit name without ".service", Run value name
  Path file;         // where `text` is written
  std::string text;  // the whole definition
  ServiceKind kind = ServiceKind::Systemd;

  // From the process environment, for this build's kind.
  static Result<ServiceDef, Error> create(const Paths& paths, const Path& program);
  // The same from a given environment, home folder and kind. Fails with
  // "the home folder is not known" without a home folder.
  static Result<ServiceDef, Error> create(const Paths& paths, const Path& program,
                                          const platform::Env& env,
                                          const std::optional<Path>& user_home, ServiceKind kind);
  // Builds the definition. Fails when a value that goes into the text holds
  // a control character (it could end a line of the unit or break the
  // property list): "<what> holds a control character".
  static Result<ServiceDef, Error> render(const ServiceSpec& given);

  // Registration (start at login), see registration.h.
  bool is_registered(const Timings& t = {}) const;
  Result<void, Error> install(const Paths& paths, const Timings& t = {}) const;
  Result<bool, Error> uninstall(const Paths& paths, const Timings& t = {}) const;
};

// Each name that is set to valid UTF-8, with its value, in the given order.
EnvPairs service_env(const std::vector<std::string>& names,
                     const platform::Env& env = platform::process_env());

// "exec '<program>' run" with single quotes made safe for the shell.
std::string command_text(const Path& program);

// A double-quoted word for ExecStart=: backslash, double quote, "%" and "$"
// escaped.
std::string systemd_quote(std::string_view text);
// The same for an Environment= assignment, where systemd expands "%"
// specifiers but not "$" (so "$" stays single).
std::string systemd_env_quote(std::string_view text);
// A path after "append:" (taken literally to the end of the line apart from
// "%" specifiers): "%" doubled, no quotes.
std::string systemd_path(std::string_view text);

std::string xml_escape(std::string_view text);
std::string xml_unescape(std::string_view text);
// The values of the <string> elements of a property-list array, unescaped.
std::vector<std::string> plist_strings(std::string_view text);

// This computer's name, worked out once per process: COMPUTERNAME when set,
// valid and not empty; else the output of "hostname" trimmed, without
// trailing ".local"s; else "computer".
const std::string& host_name();
// The same rule, worked out at each call.
std::string compute_host_name(const platform::Env& env);

}  // namespace velbrook::service
