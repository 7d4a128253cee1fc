// The paced sender: writes one chunk on a stream once the stream's Pace
// allows it, waiting for the peer's grants while too much is in flight.
//
//   Pace pace;
//   for (auto& chunk : chunks)
//     if (auto r = co_await paced_write(pace, writer, std::move(chunk), clock); !r) break;
#pragma once

#include <velbrook/net/route.h>
#include <velbrook/net/session.h>
#include <velbrook/rt/clock.h>

#include <vector>

namespace velbrook::net {

// A wait that reaches the pace's wait limit without new progress, or a
// progress watch that closed (the session let the stream go), writes the
// chunk anyway: the write then answers what the session says.
Awaitable<Result<void, SessionError>> paced_write(Pace& pace, StreamWriter& writer,
                                                  std::vector<std::uint8_t> chunk,
                                                  rt::Clock& clock);

}  // namespace velbrook::net
