// velbrookd, as it stands in for the service program in tests and in
// scripts/run: "start" (in the background) or "run" (in the foreground),
// in the home that VELBROOK_HOME names (else ~/.velbrook).
#include <cstdio>
#include <string_view>

#include "velbrook/service/paths.h"
#include "velbrook/standin/daemon.h"

int main(int argc, char** argv) {
  const std::string_view what = argc == 2 ? argv[1] : "";
  const auto paths = velbrook::service::Paths::from_env();
  if (what == "start") return velbrook::standin::start_service(paths);
  if (what == "run") return velbrook::standin::run_service(paths, -1);
  std::fprintf(stderr, "usage: %s start|run\n", argv[0]);
  return 64;
}
