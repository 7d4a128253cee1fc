#include "remote/replies.h"

namespace velbrook::app {

void MachineEntry::serialize(std::string& out) const {
  json::Writer w(out);
  json::write(w, *this);
}

std::string machine_list_reply(const std::vector<MachineEntry>& entries) { return json::to_text(entries); }

std::string OpenedPipe::serialize() && { return json::to_text(*this); }

}  // namespace velbrook::app
