// The error value of the service support: one text, shown as it is, and the
// I/O error it wraps when there is one.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace velbrook::service {

struct Error {
  std::string text;
  std::error_code cause;  // empty unless an I/O error is wrapped

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  Error(std::string t, std::error_code c) : text(std::move(t)), cause(c) {}
  // The I/O error itself; its text is the system's text.
  static Error io(std::error_code ec) { return Error(ec.message(), ec); }

  const std::string& display() const { return text; }
};

}  // namespace velbrook::service
