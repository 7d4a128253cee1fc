#include "velbrook/service/places.h"

#include <algorithm>

namespace velbrook::service {

Places::Places(std::string_view relay, std::string_view host_id, std::optional<Saved> saved) {
  while (!relay.empty() && relay.back() == '/') relay.remove_suffix(1);
  if (saved && saved->first == relay && saved->host_id == host_id) {
    state_ = std::move(*saved);
  } else {
    state_.first = std::string(relay);
    state_.host_id = std::string(host_id);
  }
}

std::vector<std::string> Places::list(const Saved& state) {
  std::vector<std::string> out;
  out.push_back(state.at.empty() ? state.first : state.at);
  for (const auto& r : state.relays) {
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

std::string Places::first() const {
  std::lock_guard lock(mu_);
  return list(state_).front();
}

Saved Places::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace velbrook::service
