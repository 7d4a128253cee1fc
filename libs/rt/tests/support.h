// Small helpers shared by the runtime's tests.
#pragma once

#include <velbrook/rt/rt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <type_traits>
#include <string>
#include <utility>

namespace velbrook::rt::testing {

using namespace std::chrono_literals;

// Runs aw to its end on rt (bounded, so a hang fails instead of blocking the
// suite) and answers its value.
template <class T>
T run(Runtime& rt, Awaitable<T> aw) {
  auto r = rt.block_on_for(std::move(aw), std::chrono::milliseconds(20000));
  if (!r) {
    ADD_FAILURE() << "task did not finish: " << r.error().text;
    if constexpr (std::is_void_v<T>) return;
    else if constexpr (std::is_default_constructible_v<T>) return T{};
    else std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs every handler that is ready, until none is.
inline void settle(Runtime& rt) {
  for (int i = 0; i < 1000 && rt.poll() > 0; ++i) {
  }
}

// Sets a flag when destroyed: shows that a coroutine's frame unwound.
struct Probe {
  explicit Probe(bool* f) : flag(f) {}
  Probe(Probe&& o) noexcept : flag(std::exchange(o.flag, nullptr)) {}
  Probe(const Probe&) = delete;
  ~Probe() {
    if (flag) *flag = true;
  }
  bool* flag;
};

}  // namespace velbrook::rt::testing

namespace velbrook::rt::testing {
// Names parameterised cases by their `name` field.
struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& i) const {
    return i.param.name;
  }
};
}  // namespace velbrook::rt::testing
