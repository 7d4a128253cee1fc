// Where this computer is reached: the configured relay combined with what
// the service saved about its relays, as an ordered list of addresses.
//
// Only the part the desktop program uses is here (the list and its first
// entry); the service keeps more beside it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/service/devices.h"

namespace velbrook::service {

class Places {
 public:
  // The configured relay loses every trailing "/". A saved state is kept
  // only when it belongs to that relay and host id; otherwise the state
  // starts from the relay alone.
  Places(std::string_view relay, std::string_view host_id, std::optional<Saved> saved);

  // "at" when known, else "first"; then the learned relays, each address
  // once, at its first place. Never empty.
  static std::vector<std::string> list(const Saved& state);
  // The first entry of list(), taken under the lock.
  std::string first() const;
  Saved state() const;

 private:
  mutable std::mutex mu_;
  Saved state_;
};

}  // namespace velbrook::service
