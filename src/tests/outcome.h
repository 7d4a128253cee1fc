// Small helpers shared by the record tests.
#pragma once

#include <string>

#include "velbrook/json/value.h"
#include "velbrook/result.h"

namespace velbrook::app::testing {

// "ok" for a value, the error's whole text (with its place) otherwise.
template <class T>
std::string outcome(const Result<T, json::Error>& r) {
  return r ? "ok" : r.error().text();
}

struct Case {
  std::string text;
  std::string want;
};

}  // namespace velbrook::app::testing
