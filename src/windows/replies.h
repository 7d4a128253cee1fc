// The reply of `window_state`: what a window's page needs when it loads.
#pragma once

#include <optional>
#include <string>

#include "velbrook/json/record.h"

namespace velbrook::app {

// An event kept for a window until its page asks.
struct PendingEvent {
  std::string event;
  json::Value payload;

  // Appends {"event":…,"payload":…}.
  void serialize(std::string& out) const;
  bool operator==(const PendingEvent&) const = default;
};

struct WindowState {
  json::Value view;                     // the saved view, null when none
  std::string lang;                     // "en", "zh-CN", …
  std::optional<PendingEvent> pending;  // null when none

  // {"view":…,"lang":…,"pending":…}
  std::string serialize() &&;
  bool operator==(const WindowState&) const = default;
};

constexpr auto json_record(const PendingEvent*) {
  return json::record("PendingEvent", json::required("event", &PendingEvent::event),
                      json::required("payload", &PendingEvent::payload));
}

constexpr auto json_record(const WindowState*) {
  return json::record("WindowState", json::required("view", &WindowState::view),
                      json::required("lang", &WindowState::lang),
                      json::required("pending", &WindowState::pending));
}

}  // namespace velbrook::app
