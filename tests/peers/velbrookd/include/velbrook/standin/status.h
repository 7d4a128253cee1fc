// What the stand-in reports about itself, worked out from the files of its
// home: its status (`Local`) from config.json, devices.json and
// settings.json, and the data of its "hello" answer.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "velbrook/json/value.h"
#include "velbrook/service/paths.h"
#include "velbrook/service/status.h"
#include "velbrook/standin/knobs.h"

namespace velbrook::standin {

// The status now. `here` holds the public keys (lowercase hex) of the
// initiators whose sessions are up; a device with one of them is "here".
// Files that do not read give what an unset file gives; each such problem
// is added to `problems` as one line.
service::Local read_local(const service::Paths& paths, const Knobs& knobs,
                          const std::multiset<std::string>& here,
                          std::vector<std::string>* problems = nullptr);

// {"host","relays","team","readOnly","direct","agents","long","queue"}.
json::Value hello_data(const service::Paths& paths, const std::string& host);

}  // namespace velbrook::standin
