// The keep-awake mode and the record of "settings.json".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velbrook/json/record.h"
#include "velbrook/platform/files.h"
#include "velbrook/result.h"
#include "velbrook/service/paths.h"

namespace velbrook::service {

// When the service keeps this computer from sleeping. Written as its text;
// read from the text or from an object whose one key is the text and whose
// value is null.
class Awake {
 public:
  enum Mode : std::uint8_t { off, working, plugged };

  constexpr Awake(Mode m = off) : mode_(m) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Mode() const { return mode_; }  // NOLINT(google-explicit-constructor)

  // "off", "working" or "plugged".
  std::string_view text() const;

  // From JSON text (the form of "settings.json": in the one-key object form
  // the first key decides). Errors carry their place.
  static Result<Awake, json::Error> from_json(std::string_view text);
  // From a parsed value (the form of the service's status).
  static Result<Awake, json::Error> deserialize(const json::Value& v);
  // The "awake" argument of the set_awake command, from the command's
  // arguments. The error is the whole text the command fails with.
  static Result<Awake, std::string> from_command_arg(const json::Value& args);

 private:
  Mode mode_;
};

constexpr auto json_variants(const Awake*) {
  return json::Variants<Awake, 3>{
      "Awake", {{{"off", Awake::off}, {"working", Awake::working}, {"plugged", Awake::plugged}}}};
}

// The record of "settings.json".
struct Settings {
  Awake awake = Awake::off;

  // The file form: compact, no white space, no line feed at the end.
  std::string serialize() const;
  static Result<Settings, json::Error> from_json(std::string_view text);
  bool operator==(const Settings&) const = default;
};

constexpr auto json_record(const Settings*) {
  return json::record("Settings", json::defaulted("awake", &Settings::awake));
}

// The mode stored in settings.json. A missing or unreadable file is off; one
// that does not parse is moved aside as "settings.json.damaged" with a line
// on `err`, and the answer is off. Never fails.
Awake read_awake(const Paths& paths, platform::Files& files = platform::system_files(),
                 std::FILE* err = stderr);
// Writes settings.json (0600). Does not make the home folder.
IoResult<void> write_awake(const Paths& paths, Awake mode,
                           platform::Files& files = platform::system_files());

}  // namespace velbrook::service
