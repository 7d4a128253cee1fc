/*
 * Holds a chunk back until the pace allows it, then writes it and reports the written size to the
 * pace.
 */
#include "velbrook/net/pace.h"

#include <velbrook/rt/time.h>

namespace velbrook::net {

Awaitable<Result<void, SessionError>> paced_write(Pace& pace, StreamWriter& writer,
                                                  std::vector<std::uint8_t> chunk,
                                                  rt::Clock& clock) {
  const std::uint64_t c = chunk.size();
  for (;;) {
    const Progress p = writer.progress().get();
    pace.on_progress(p, clock.now());
    if (pace.decide(p, c) == Pace::Decision::Write) break;
    // A wait that times out or yields false ends the loop, so the chunk is then written whatever
    // the pace says.
    auto changed = co_await rt::with_deadline(clock, writer.progress().changed(), pace.wait_limit);
    if (!changed || !*changed) break;
  }
  auto r = co_await writer.write(std::move(chunk));
  if (r) pace.on_written(c, clock.now());
  co_return r;
}

}  // namespace velbrook::net
