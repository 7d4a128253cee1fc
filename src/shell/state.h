// The reply of `shell_state`: what the pages need to choose their first
// screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velbrook/json/record.h"

namespace velbrook::app {

struct ShellState {
  // "diskImage": a copy that must not update itself; "ok" otherwise.
  enum class Place : std::uint8_t { ok, disk_image };
  // Whose start-at-login definition of the service was found.
  enum class Service : std::uint8_t { none, ours, elsewhere };
  // The advice on the running service: update now, ask first, leave it.
  enum class Update : std::uint8_t { now, ask, leave };

  Place place = Place::ok;
  std::optional<std::string> signed_in;  // the account's e-mail; null when nobody
  bool configured = false;               // config.json exists
  bool team = false;                     // the configuration names a team
  bool linked = false;                   // the configuration holds an account key
  Service service = Service::none;
  bool skipped = false;                  // skipped_sign_in of prefs.json
  std::string bundled = VELBROOK_VERSION;  // the service version this program carries
  Update update = Update::leave;

  // Compact, every field in order: {"place":"ok","signedIn":null,…}.
  std::string serialize() &&;
  bool operator==(const ShellState&) const = default;
};

constexpr auto json_variants(const ShellState::Place*) {
  return json::Variants<ShellState::Place, 2>{
      "Place", {{{"ok", ShellState::Place::ok}, {"diskImage", ShellState::Place::disk_image}}}};
}

constexpr auto json_variants(const ShellState::Service*) {
  return json::Variants<ShellState::Service, 3>{"Service",
                                                {{{"none", ShellState::Service::none},
                                                  {"ours", ShellState::Service::ours},
                                                  {"elsewhere", ShellState::Service::elsewhere}}}};
}

constexpr auto json_variants(const ShellState::Update*) {
  return json::Variants<ShellState::Update, 3>{"Update",
                                               {{{"now", ShellState::Update::now},
                                                 {"ask", ShellState::Update::ask},
                                                 {"leave", ShellState::Update::leave}}}};
}

constexpr auto json_record(const ShellState*) {
  return json::record("ShellState",
                      json::required("place", &ShellState::place),
                      json::required("signedIn", &ShellState::signed_in),
                      json::required("configured", &ShellState::configured),
                      json::required("team", &ShellState::team),
                      json::required("linked", &ShellState::linked),
                      json::required("service", &ShellState::service),
                      json::required("skipped", &ShellState::skipped),
                      json::required("bundled", &ShellState::bundled),
                      json::required("update", &ShellState::update));
}

}  // namespace velbrook::app
