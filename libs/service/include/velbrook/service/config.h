// This computer's host configuration, kept in "config.json": through which
// relay and under which host id it is reached, with the tokens of that
// registration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velbrook/json/record.h"
#include "velbrook/platform/files.h"
#include "velbrook/result.h"
#include "velbrook/service/error.h"
#include "velbrook/service/paths.h"

namespace velbrook::service {

// Holds secrets (host_token, dial_token, account_key): there is no stream
// output, and error texts about the file never quote its strings.
struct Config {
  std::string relay;
  std::string host_id;
  std::string host_token;
  std::optional<std::string> dial_token;
  std::optional<std::string> account_key;
  std::optional<std::string> team_id;  // absent on a personal computer
  bool direct = false;

  // The file form: pretty, keys in field order, absent optionals and a
  // false "direct" left out, no line feed at the end.
  std::string serialize() const;
  // Errors carry their place.
  static Result<Config, json::Error> from_json(std::string_view text);
  bool operator==(const Config&) const = default;
};

constexpr auto json_record(const Config*) {
  return json::record("Config",
                      json::required("relay", &Config::relay),
                      json::required("host_id", &Config::host_id),
                      json::required("host_token", &Config::host_token),
                      json::defaulted("dial_token", &Config::dial_token).omit_when_default(),
                      json::defaulted("account_key", &Config::account_key).omit_when_default(),
                      json::defaulted("team_id", &Config::team_id).omit_when_default(),
                      json::defaulted("direct", &Config::direct).omit_when_default());
}

// Reads and parses config.json. A file that cannot be read gives "cannot
// read <path> (<cause>); run `velbrookd init` first"; one that does not
// parse "<path>: <reader's error>". The file is never changed.
Result<Config, Error> read_config(const Paths& paths, platform::Files& files = platform::system_files());
// None when nothing is at the path; otherwise read_config.
Result<std::optional<Config>, Error> load_config(const Paths& paths,
                                                 platform::Files& files = platform::system_files());
// Makes the home's folders, then writes the file form (0600).
Result<void, Error> write_config(const Paths& paths, const Config& config,
                                 platform::Files& files = platform::system_files());

namespace detail {
// The whole file as text, or the I/O error; text that is not UTF-8 is the
// error "stream did not contain valid UTF-8".
Result<std::string, Error> read_text(const Path& path, platform::Files& files);
// A reader's error text with the content of every quoted string replaced,
// for files that hold secrets.
std::string without_strings(std::string_view text);
std::string display(const Path& path);
}  // namespace detail

}  // namespace velbrook::service
