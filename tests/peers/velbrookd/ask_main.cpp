// velbrookd-ask: opens a session to the service of the home that
// VELBROOK_HOME names and prints what it reports, in one line.
#include <cstdio>

#include "velbrook/service/paths.h"
#include "velbrook/standin/ask.h"

int main() {
  velbrook::rt::Runtime runtime;
  auto r = runtime.block_on_for(velbrook::standin::ask_service(velbrook::service::Paths::from_env()),
                                std::chrono::seconds(30));
  if (!r) {
    std::fprintf(stderr, "velbrookd-ask: no answer in time\n");
    return 1;
  }
  if (!*r) {
    std::fprintf(stderr, "velbrookd-ask: %s\n", r->error().c_str());
    return 1;
  }
  std::printf("%s\n", velbrook::standin::report_line(**r).c_str());
  return 0;
}
