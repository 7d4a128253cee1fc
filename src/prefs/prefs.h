// The program's own preferences, "prefs.json" in the app data folder.
#pragma once

#include <string>
#include <string_view>

#include "velbrook/json/record.h"
#include "velbrook/result.h"

namespace velbrook::app {

struct Prefs {
  bool skipped_sign_in = false;  // the user chose to go on without signing in
  bool login_item_set = false;   // the program has enabled its login item once

  // Only white space may follow the record.
  static Result<Prefs, json::Error> deserialize(std::string_view text);
  // {"skipped_sign_in":…,"login_item_set":…}
  std::string serialize() const;
  bool operator==(const Prefs&) const = default;
};

constexpr auto json_record(const Prefs*) {
  return json::record("Prefs",
                      json::defaulted("skipped_sign_in", &Prefs::skipped_sign_in),
                      json::defaulted("login_item_set", &Prefs::login_item_set));
}

}  // namespace velbrook::app
