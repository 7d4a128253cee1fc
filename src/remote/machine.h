// One of the user's other computers as the program keeps it in
// "machines.json": how to name it, how to dial it, which key it must prove
// and, for a computer that came through the account, its grant and owner.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/json/record.h"
#include "velbrook/result.h"

namespace velbrook::app {

struct Machine {
  std::string id;                          // host id, or a team computer id
  std::string name;
  std::vector<std::string> relays;         // primary relay first; may be empty
  std::string dial_token;                  // secret
  std::string host_key;                    // 64 lowercase hex digits
  std::optional<std::string> device_key;   // secret; only in a home without keychain entries
  std::optional<std::string> grant;        // secret, hex
  std::optional<std::uint64_t> grant_until;  // Unix seconds
  std::optional<std::string> owner;        // account base URL, "\n", e-mail

  // One record from the text (only white space around it); errors carry
  // their place.
  static Result<Machine, json::Error> deserialize(std::string_view text);
  // The record in the file's pretty form, as the top-level value.
  std::string serialize() const;

  // The whole file: one array of records.
  static Result<std::vector<Machine>, json::Error> deserialize_list(std::string_view text);
  static std::string serialize_list(const std::vector<Machine>& list);

  // A printable form with the dial token, device key and grant redacted.
  std::string debug() const;

  bool operator==(const Machine&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Machine& m);

constexpr auto json_record(const Machine*) {
  return json::record("Machine",
                      json::required("id", &Machine::id),
                      json::required("name", &Machine::name),
                      json::required("relays", &Machine::relays),
                      json::required("dialToken", &Machine::dial_token),
                      json::required("hostKey", &Machine::host_key),
                      json::defaulted("deviceKey", &Machine::device_key).omit_when_default(),
                      json::defaulted("grant", &Machine::grant).omit_when_default(),
                      json::defaulted("grantUntil", &Machine::grant_until).omit_when_default(),
                      json::defaulted("owner", &Machine::owner).omit_when_default());
}

}  // namespace velbrook::app
