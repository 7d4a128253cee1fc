// Replies of the commands for remote computers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velbrook/json/record.h"

namespace velbrook::app {

// One remote computer as the pages list it (`remote_list`, `remote_take`,
// `remote_add`).
struct MachineEntry {
  std::string id;
  std::string name;

  // Appends {"id":…,"name":…}.
  void serialize(std::string& out) const;
  bool operator==(const MachineEntry&) const = default;
};

// The reply of `remote_list`: a compact array, "[]" when empty.
std::string machine_list_reply(const std::vector<MachineEntry>& entries);

// The reply of `remote_open`: the page pipe and the key the page's own
// session over it must expect.
struct OpenedPipe {
  std::uint32_t pipe = 0;
  std::string host_key;

  // {"pipe":3,"hostKey":…}
  std::string serialize() &&;
  bool operator==(const OpenedPipe&) const = default;
};

constexpr auto json_record(const MachineEntry*) {
  return json::record("MachineEntry", json::required("id", &MachineEntry::id),
                      json::required("name", &MachineEntry::name));
}

constexpr auto json_record(const OpenedPipe*) {
  return json::record("OpenedPipe", json::required("pipe", &OpenedPipe::pipe),
                      json::required("hostKey", &OpenedPipe::host_key));
}

}  // namespace velbrook::app
