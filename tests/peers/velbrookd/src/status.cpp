#include "velbrook/standin/status.h"

#include <algorithm>
#include <cctype>

#include "velbrook/service/awake.h"
#include "velbrook/service/config.h"
#include "velbrook/service/devices.h"
#include "velbrook/service/places.h"

namespace velbrook::standin {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

service::Local read_local(const service::Paths& paths, const Knobs& knobs,
                          const std::multiset<std::string>& here,
                          std::vector<std::string>* problems) {
  service::Local local;
  local.version = knobs.version;
  auto config = service::load_config(paths);
  if (!config) {
    if (problems) problems->push_back(config.error().display());
    local.relay.error = config.error().display();
  } else if (config->has_value()) {
    local.relay.configured = true;
    local.relay.connected = knobs.connected;
    local.relay.error = knobs.relay_error;
  }
  auto devices = service::read_devices(paths);
  if (!devices) {
    if (problems) problems->push_back(devices.error().display());
  } else {
    for (const auto& d : *devices) {
      service::DeviceSeen seen;
      seen.key = d.public_key;
      seen.name = d.name;
      seen.until = d.until;
      seen.here = here.contains(lower(d.public_key));
      local.devices.push_back(std::move(seen));
    }
  }
  // A damaged settings file is set aside by the reader, as the desktop
  // program does; this process's standard error is the log's business.
  local.awake = service::read_awake(paths);
  // Nothing here works on its own, so only "plugged" holds the computer.
  local.holding = local.awake == service::Awake::plugged;
  return local;
}

json::Value hello_data(const service::Paths& paths, const std::string& host) {
  json::Object o;
  json::Array relays;
  bool team = false;
  bool direct = false;
  if (auto config = service::load_config(paths); config && config->has_value()) {
    const service::Config& c = **config;
    service::Places places(c.relay, c.host_id, service::read_saved_relays(paths));
    for (auto& r : service::Places::list(places.state())) relays.emplace_back(std::move(r));
    team = c.team_id.has_value();
    direct = c.direct;
  }
  o.set("host", host);
  o.set("relays", std::move(relays));
  o.set("team", team);
  // The caller of a team computer here is its operator.
  if (team) o.set("permission", "operator");
  o.set("readOnly", false);
  o.set("direct", direct);
  o.set("agents", json::Array{});
  o.set("long", true);
  o.set("queue", false);
  return o;
}

}  // namespace velbrook::standin
