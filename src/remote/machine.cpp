#include "remote/machine.h"

#include "redact.h"

namespace velbrook::app {

Result<Machine, json::Error> Machine::deserialize(std::string_view text) {
  return json::from_text<Machine>(text);
}

std::string Machine::serialize() const { return json::to_text(*this, json::Style::pretty); }

Result<std::vector<Machine>, json::Error> Machine::deserialize_list(std::string_view text) {
  return json::from_text<std::vector<Machine>>(text);
}

std::string Machine::serialize_list(const std::vector<Machine>& list) {
  return json::to_text(list, json::Style::pretty);
}

std::string Machine::debug() const {
  Printed p("Machine");
  p.text("id", id).text("name", name).list("relays", relays).secret("dial_token", dial_token);
  p.text("host_key", host_key).maybe_secret("device_key", device_key).maybe_secret("grant", grant);
  p.maybe_number("grant_until", grant_until).maybe_text("owner", owner);
  return p.done();
}

std::ostream& operator<<(std::ostream& os, const Machine& m) { return os << m.debug(); }

}  // namespace velbrook::app
