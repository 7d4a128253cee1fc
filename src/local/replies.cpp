#include "local/replies.h"

namespace velbrook::app {

std::string LocalHost::serialize() && { return json::to_text(*this); }

}  // namespace velbrook::app
