#include "velbrook/service/awake.h"

namespace velbrook::service {

std::string_view Awake::text() const {
  return json::Codec<Awake>::text_of(*this);
}

Result<Awake, json::Error> Awake::from_json(std::string_view text) {
  return json::from_text<Awake>(text);
}

Result<Awake, json::Error> Awake::deserialize(const json::Value& v) {
  return json::from_value<Awake>(v);
}

Result<Awake, std::string> Awake::from_command_arg(const json::Value& args) {
  constexpr std::string_view prefix = "invalid args `awake` for command `set_awake`: ";
  const json::Value* v = args.find("awake");
  if (!v) return fail(std::string(prefix) + "command set_awake missing required key awake");
  auto a = deserialize(*v);
  if (!a) return fail(std::string(prefix) + a.error().text());
  return *a;
}

std::string Settings::serialize() const { return json::to_text(*this); }

Result<Settings, json::Error> Settings::from_json(std::string_view text) {
  return json::from_text<Settings>(text);
}

Awake read_awake(const Paths& paths, platform::Files& files, std::FILE* err) {
  const Path file = paths.home / "settings.json";
  auto bytes = files.read(file);
  if (!bytes) return Awake::off;
  auto settings = Settings::from_json(*bytes);
  if (!settings) {
    quarantine_damaged(file, settings.error().text(), "nothing is set", files, err);
    return Awake::off;
  }
  return settings->awake;
}

IoResult<void> write_awake(const Paths& paths, Awake mode, platform::Files& files) {
  return write_atomic(paths.home / "settings.json", Settings{mode}.serialize(), 0600, files);
}

}  // namespace velbrook::service
