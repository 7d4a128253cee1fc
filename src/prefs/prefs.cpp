#include "prefs/prefs.h"

namespace velbrook::app {

Result<Prefs, json::Error> Prefs::deserialize(std::string_view text) { return json::from_text<Prefs>(text); }

std::string Prefs::serialize() const { return json::to_text(*this); }

}  // namespace velbrook::app
