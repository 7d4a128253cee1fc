#include "shell/state.h"

namespace velbrook::app {

std::string ShellState::serialize() && { return json::to_text(*this); }

}  // namespace velbrook::app
