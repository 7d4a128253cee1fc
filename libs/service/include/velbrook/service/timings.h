// Every wait of the service support, with its default. Tests shrink them.
#pragma once

#include <chrono>

namespace velbrook::service {

struct Timings {
  using ms = std::chrono::milliseconds;
  ms poll{100};          // how often a wait looks at the outside again
  ms up{40000};          // install: until the service answers on its pipe
  ms down{5000};         // stop and uninstall: until it no longer answers
  ms unload{10000};      // launchd: until the old registration is gone
  ms busy_sleep{10};     // service pipe: pause after a busy answer
  int busy_tries = 200;  // service pipe: busy answers before the last try
  ms kill_grace{5000};   // stop by id: between SIGTERM and SIGKILL
};

}  // namespace velbrook::service
