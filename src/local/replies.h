// Replies of the commands for this computer's service.
#pragma once

#include <string>

#include "velbrook/json/record.h"

namespace velbrook::app {

// The reply of `local_host`: the service's public host key and whether its
// pipe could be opened.
struct LocalHost {
  std::string host_key;  // 64 lowercase hex digits
  bool running = false;

  // {"hostKey":…,"running":…}
  std::string serialize() &&;
  bool operator==(const LocalHost&) const = default;
};

constexpr auto json_record(const LocalHost*) {
  return json::record("LocalHost", json::required("hostKey", &LocalHost::host_key),
                      json::required("running", &LocalHost::running));
}

}  // namespace velbrook::app
