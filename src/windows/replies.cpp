#include "windows/replies.h"

namespace velbrook::app {

void PendingEvent::serialize(std::string& out) const {
  json::Writer w(out);
  json::write(w, *this);
}

std::string WindowState::serialize() && { return json::to_text(*this); }

}  // namespace velbrook::app
