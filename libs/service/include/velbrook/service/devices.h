// The paired devices ("devices.json"), this computer's Noise key pair
// ("keys/host.json") and what the service learned about its relays
// ("relays.json").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/hex.h"
#include "velbrook/json/record.h"
#include "velbrook/noise.h"
#include "velbrook/platform/files.h"
#include "velbrook/result.h"
#include "velbrook/service/config.h"
#include "velbrook/service/error.h"
#include "velbrook/service/paths.h"

namespace velbrook::service {

// One paired device. "added" and "until" are the service's: written back
// exactly as read.
struct Device {
  std::string name;
  std::string public_key;   // "public": 64 hex digits
  std::uint64_t added = 0;
  std::uint64_t until = 0;  // 0: paired by code; left out of the file when 0
  bool operator==(const Device&) const = default;
};

constexpr auto json_record(const Device*) {
  return json::record("Device",
                      json::required("name", &Device::name),
                      json::required("public", &Device::public_key),
                      json::required("added", &Device::added),
                      json::defaulted("until", &Device::until).omit_when_default());
}

// The stored key pair, as lowercase hex. The private half is a secret.
struct KeyFile {
  std::string private_key;
  std::string public_key;
  bool operator==(const KeyFile&) const = default;
};

constexpr auto json_record(const KeyFile*) {
  return json::record("KeyFile",
                      json::required("private", &KeyFile::private_key),
                      json::required("public", &KeyFile::public_key));
}

// The service's saved relay state.
struct Saved {
  std::string first;                // the configured relay the state belongs to
  std::string host_id;              // the host id at that time
  std::string at;                   // where this computer was last found; may be empty
  std::vector<std::string> relays;  // relays learned before
  bool operator==(const Saved&) const = default;
};

constexpr auto json_record(const Saved*) {
  return json::record("Saved",
                      json::required("first", &Saved::first),
                      json::required("host_id", &Saved::host_id),
                      json::required("at", &Saved::at),
                      json::required("relays", &Saved::relays));
}

// The file form of devices.json: a pretty array, "[]" when empty.
std::string devices_text(const std::vector<Device>& devices);

// A missing file is the empty list; one that does not parse is an error
// "devices.json: <reader's error>".
Result<std::vector<Device>, Error> read_devices(const Paths& paths,
                                                platform::Files& files = platform::system_files());
Result<void, Error> write_devices(const Paths& paths, const std::vector<Device>& devices,
                                  platform::Files& files = platform::system_files());
// Removes every device whose stored key is this key: each stored text is
// decoded and compared as 32 bytes, so the case of its digits does not
// matter; an entry whose key does not decode is kept. Rewrites the file
// (also when nothing went) unless it could not be read. True when the list
// got shorter.
Result<bool, Error> remove_device(const Paths& paths, const hex::Key& key,
                                  platform::Files& files = platform::system_files());

// The host key pair. A missing file is created (0600, in the 0700 keys
// folder) with a fresh pair, never over a file that appeared meanwhile:
// then that file is read. A damaged file is an error and is left alone.
Result<noise::Keypair, Error> load_or_create_host_key(const Paths& paths,
                                                      platform::Files& files = platform::system_files());

// relays.json, or none when it is missing or does not parse.
std::optional<Saved> read_saved_relays(const Paths& paths, platform::Files& files = platform::system_files());

// The relay to hand to a device that is to reach this computer.
std::string host_place(const Paths& paths, const Config& config,
                       platform::Files& files = platform::system_files());

}  // namespace velbrook::service
