// Helpers shared by the network library's tests.
#pragma once

#include <velbrook/noise.h>
#include <velbrook/rt/rt.h>

#include "handshake.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velbrook::net::testing {

using namespace std::chrono_literals;
using UnixSocket = rt::asio::local::stream_protocol::socket;

// Runs aw to its end on rt (bounded, so a hang fails instead of blocking the
// suite) and answers its value.
template <class T>
T run(rt::Runtime& rt, rt::Awaitable<T> aw, std::chrono::milliseconds limit = 30000ms) {
  auto r = rt.block_on_for(std::move(aw), limit);
  if (!r) {
    ADD_FAILURE() << "task did not finish: " << r.error().text;
    if constexpr (!std::is_void_v<T>) return T{};
    else return;
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A connected pair of Unix stream sockets on ex.
inline std::pair<UnixSocket, UnixSocket> socket_pair(rt::Executor ex) {
  UnixSocket a(ex), b(ex);
  rt::asio::local::connect_pair(a, b);
  return {std::move(a), std::move(b)};
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Expects r to have failed with the error text want.
template <class R>
void expect_error(const R& r, std::string_view want, std::string_view context = {}) {
  EXPECT_FALSE(r) << context;
  if (!r) {
    if constexpr (requires { r.error().to_string(); }) {
      EXPECT_EQ(r.error().to_string(), want) << context;
    } else {
      EXPECT_EQ(r.error().text(), want) << context;
    }
  }
}

}  // namespace velbrook::net::testing
