// The service's status as it reports it to every client of its pipe: its
// version, its relay link, the paired devices and the keep-awake state.
// The desktop program reads it out of a parsed message; the stand-in
// service writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velbrook/json/record.h"
#include "velbrook/service/awake.h"

namespace velbrook::service {

// The service's link to its relay.
struct Relay {
  bool configured = false;  // this computer is set up as a host
  bool connected = false;
  std::string error;        // the last failure of the link, or empty
  bool removed = false;     // removed from its account

  static Result<Relay, json::Error> read(const json::Value& v);
  static Result<Relay, json::Error> read_object(const json::Object& o);
  static Result<Relay, json::Error> read_array(const json::Array& a);
  static std::optional<std::size_t> field_index(std::string_view key);
  bool operator==(const Relay&) const = default;
};

// One paired device.
struct DeviceSeen {
  std::string key;          // public key, hex
  std::string name;         // may be empty
  std::uint64_t until = 0;  // 0: paired by code; otherwise admitted through the account
  bool here = false;        // connected now

  static Result<DeviceSeen, json::Error> read(const json::Value& v);
  static Result<DeviceSeen, json::Error> read_object(const json::Object& o);
  static Result<DeviceSeen, json::Error> read_array(const json::Array& a);
  static Result<std::vector<DeviceSeen>, json::Error> read_list(const json::Array& a);
  static std::optional<std::size_t> field_index(std::string_view key);
  bool operator==(const DeviceSeen&) const = default;
};

// The status of the service.
struct Local {
  std::string version;
  Relay relay;
  std::vector<DeviceSeen> devices;
  Awake awake = Awake::off;  // the mode in force
  bool holding = false;      // keeping the computer awake right now

  // Reads the status out of a parsed value (the member of the status reply
  // or push). Errors carry no place.
  static Result<Local, json::Error> read(const json::Value& v);
  static Result<Local, json::Error> read_object(const json::Object& o);
  static Result<Local, json::Error> read_array(const json::Array& a);
  static std::optional<std::size_t> field_index(std::string_view key);
  // Straight from JSON text, with places in the errors.
  static Result<Local, json::Error> from_json(std::string_view text);
  // Compact JSON, keys in declaration order, every field written.
  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const Local&) const = default;
};

constexpr auto json_record(const Relay*) {
  return json::record("Relay",
                      json::required("configured", &Relay::configured),
                      json::required("connected", &Relay::connected),
                      json::required("error", &Relay::error),
                      json::defaulted("removed", &Relay::removed));
}

constexpr auto json_record(const DeviceSeen*) {
  return json::record("DeviceSeen",
                      json::required("key", &DeviceSeen::key),
                      json::required("name", &DeviceSeen::name),
                      json::required("until", &DeviceSeen::until),
                      json::required("here", &DeviceSeen::here));
}

constexpr auto json_record(const Local*) {
  return json::record("Local",
                      json::required("version", &Local::version),
                      json::required("relay", &Local::relay),
                      json::required("devices", &Local::devices),
                      json::required("awake", &Local::awake),
                      json::required("holding", &Local::holding));
}

}  // namespace velbrook::service
