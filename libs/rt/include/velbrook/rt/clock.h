// The injectable clock, and how time is injected everywhere.
//
// Code that waits or reads the time takes a `Clock&` (monotonic `now`, and
// `sleep_until` / `sleep` that a cancellation interrupts). The program
// passes `rt::steady_clock()`; tests pass a `ManualClock` and move its time
// forward with `advance`, so periods and deadlines run without waiting.
//
// Timings. Every deadline, period and back-off of a subsystem is a field of
// that subsystem's own `struct Timings`, declared in its public header next
// to the code that uses it, with the system's values as default member
// initialisers, one field per duration, named for what it bounds:
//
//   struct Timings {
//     std::chrono::milliseconds keepalive{20'000};   // base carrier keepalive
//     std::chrono::milliseconds silence{60'000};     // peer presumed gone
//     std::chrono::milliseconds writer_drain{2'000}; // writer at session end
//   };
//
// The subsystem takes `const Timings&` (and its `Clock&`) where it is built,
// keeps a copy, and reads no constant of its own; `Timings{}` is what the
// program uses. Tests build a `Timings` with small values or drive the
// defaults through a ManualClock, never waiting out a real period.
#pragma once

#include <velbrook/rt/asio.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace velbrook::rt {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Returns at `t` or later; a cancellation ends it early (operation_aborted).
  virtual Awaitable<void> sleep_until(time_point t) = 0;
  Awaitable<void> sleep(duration d) { return sleep_until(now() + d); }
};

// The monotonic system clock; timers are Asio steady timers on the caller's
// executor.
class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  Awaitable<void> sleep_until(time_point t) override;
};

// The process's real clock.
Clock& steady_clock();

// A clock whose time moves only when a test says so. Sleepers are woken by
// `advance` / `set`, through their own executors, in the order of their due
// times. Safe to use from several threads.
class ManualClock final : public Clock {
 public:
  ManualClock();
  time_point now() const override;
  Awaitable<void> sleep_until(time_point t) override;
  // Moves the time forward by d and wakes every sleeper that is due.
  void advance(duration d);
  // Moves the time to t (never backwards) and wakes every sleeper due.
  void set(time_point t);
  // How many sleeps are waiting now.
  std::size_t sleepers() const;
  // The earliest due time of a waiting sleep, or time_point::max().
  time_point next_due() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace velbrook::rt
