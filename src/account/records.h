// The records the account code takes out of the account service's answers,
// read from parsed values by the common reading rule (object or array
// form, keys compared exactly, unknown keys skipped, errors without a
// place), and the error object the account commands hand to pages.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/json/record.h"
#include "velbrook/result.h"
#include "velbrook/service/enable_problem.h"

namespace velbrook::app::account {

// Shared with the installer's error object, so it lives with the service
// support: {"code","message","status"} written as a tree.
using AccountError = service::AccountError;

// The answer to registering this computer as a host.
struct Setup {
  std::string relay;
  std::string host_id;
  std::string host_token;                  // secret
  std::string dial_token;                  // secret
  std::optional<std::string> account_key;  // secret; present: linked to the account

  static Result<Setup, json::Error> read(const json::Value& v);
  static Result<Setup, json::Error> read_object(const json::Object& o);
  static Result<Setup, json::Error> read_array(const json::Array& a);
  static std::optional<std::size_t> field_index(std::string_view key);
  // A printable form with the tokens and the account key redacted.
  std::string debug() const;
  bool operator==(const Setup&) const = default;
};

// One computer of the account.
struct Host {
  std::string id;
  std::string name;
  bool online = false;
  bool linked = false;  // reachable through the account
  bool ready = false;   // linked and connected at least once

  static Result<Host, json::Error> read(const json::Value& v);
  static Result<Host, json::Error> read_object(const json::Object& o);
  static Result<Host, json::Error> read_array(const json::Array& a);
  static Result<std::vector<Host>, json::Error> read_list(const json::Array& a);
  static std::optional<std::size_t> field_index(std::string_view key);
  // Appends {"id":…,"name":…,"online":…,"linked":…,"ready":…}.
  void serialize(std::string& out) const;
  bool operator==(const Host&) const = default;
};

// The reply of `remote_account`: a compact array of hosts, "[]" when empty.
std::string host_list_reply(const std::vector<Host>& hosts);

// The account's rights on one team computer.
struct TeamScope {
  std::string team_id;
  std::string member_id;
  std::string team_name;
  std::string permission;     // "operator" or "viewer" (checked by the account code)
  std::uint64_t version = 0;
  bool read_only = false;

  static Result<TeamScope, json::Error> read(const json::Value& v);
  static Result<TeamScope, json::Error> read_object(const json::Object& o);
  static Result<TeamScope, json::Error> read_array(const json::Array& a);
  static std::optional<std::size_t> field_index(std::string_view key);
  bool operator==(const TeamScope&) const = default;
};

// What it takes to reach one computer.
struct Way {
  std::vector<std::string> relays;
  std::string host_key;
  std::string host_name;
  std::string dial_token;          // secret
  std::string grant;               // secret, hex
  std::uint64_t grant_until = 0;   // Unix seconds

  static Result<Way, json::Error> read(const json::Value& v);
  static Result<Way, json::Error> read_object(const json::Object& o);
  static Result<Way, json::Error> read_array(const json::Array& a);
  static std::optional<std::size_t> field_index(std::string_view key);
  // A printable form with the dial token and the grant redacted.
  std::string debug() const;
  bool operator==(const Way&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Setup& s);
std::ostream& operator<<(std::ostream& os, const Way& w);

constexpr auto json_record(const Setup*) {
  return json::record("Setup",
                      json::required("relay", &Setup::relay),
                      json::required("hostId", &Setup::host_id),
                      json::required("hostToken", &Setup::host_token),
                      json::required("dialToken", &Setup::dial_token),
                      json::optional("accountKey", &Setup::account_key));
}

constexpr auto json_record(const Host*) {
  return json::record("Host",
                      json::required("id", &Host::id),
                      json::required("name", &Host::name),
                      json::defaulted("online", &Host::online),
                      json::defaulted("linked", &Host::linked),
                      json::defaulted("ready", &Host::ready));
}

constexpr auto json_record(const TeamScope*) {
  return json::record("TeamScope",
                      json::required("teamId", &TeamScope::team_id),
                      json::required("memberId", &TeamScope::member_id),
                      json::required("teamName", &TeamScope::team_name),
                      json::required("permission", &TeamScope::permission),
                      json::required("version", &TeamScope::version),
                      json::required("readOnly", &TeamScope::read_only));
}

constexpr auto json_record(const Way*) {
  return json::record("Way",
                      json::required("relays", &Way::relays),
                      json::required("hostKey", &Way::host_key),
                      json::required("hostName", &Way::host_name),
                      json::required("dialToken", &Way::dial_token),
                      json::required("grant", &Way::grant),
                      json::required("grantUntil", &Way::grant_until));
}

}  // namespace velbrook::app::account
