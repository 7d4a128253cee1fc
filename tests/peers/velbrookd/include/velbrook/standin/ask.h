// Asks the service of a home what the desktop program's link asks it: a
// session over attach.sock with a fresh key against keys/host.json, then
// "hello" and "local" on one control stream. Used by scripts/run.
#pragma once

#include <string>

#include "velbrook/json/value.h"
#include "velbrook/net/direct.h"
#include "velbrook/result.h"
#include "velbrook/rt/rt.h"
#include "velbrook/service/paths.h"
#include "velbrook/service/status.h"

namespace velbrook::standin {

struct Report {
  json::Value hello;    // the data of the "hello" reply
  service::Local local;
};

// Fails with the step and its cause ("open the pipe: …", "the status: …").
rt::Awaitable<Result<Report, std::string>> ask_service(service::Paths paths,
                                                       net::DirectOptions options = {});

// One line: "velbrookd 0.1.4 on <host>: relay not set up, 0 paired
// devices, keep-awake off".
std::string report_line(const Report& r);

}  // namespace velbrook::standin
