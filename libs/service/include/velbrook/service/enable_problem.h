// The error objects handed to pages unchanged: `AccountError`, a failure of
// the account service or of the account code, and `EnableProblem`, the
// error of the commands that enable this computer or change its service
// (the installer beside the desktop program reports it too). Both are
// written as trees, so their keys come out in ascending byte order.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "velbrook/json/value.h"
#include "velbrook/json/writer.h"

namespace velbrook::service {

struct AccountError {
  std::string code;         // a short machine-readable word ("signed_out", "bad_reply", …)
  std::string message;      // for the user; may be empty
  std::uint16_t status = 0; // HTTP status of the failed answer, 0 when none is to blame

  // {"code":…,"message":…,"status":…}
  json::Value serialize() const;
  bool operator==(const AccountError&) const = default;
};

class EnableProblem {
 public:
  struct NeedSignIn {
    bool operator==(const NeedSignIn&) const = default;
  };
  struct Service {
    AccountError said;
    bool operator==(const Service&) const = default;
  };
  struct Copy {
    std::string why;
    bool operator==(const Copy&) const = default;
  };
  struct Start {
    std::string why;
    std::string log;  // the service's last log line since the attempt began, or empty
    bool operator==(const Start&) const = default;
  };
  struct Relay {
    std::string why;
    bool operator==(const Relay&) const = default;
  };
  struct Busy {
    bool operator==(const Busy&) const = default;
  };
  using Kind = std::variant<NeedSignIn, Service, Copy, Start, Relay, Busy>;

  // From one of the kinds above.
  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  EnableProblem(K&& k) : kind_(std::forward<K>(k)) {}  // NOLINT(google-explicit-constructor)

  static EnableProblem need_sign_in() { return NeedSignIn{}; }
  static EnableProblem service(AccountError said) { return Service{std::move(said)}; }
  static EnableProblem start(std::string why, std::string log) { return Start{std::move(why), std::move(log)}; }
  static EnableProblem relay(std::string why) { return Relay{std::move(why)}; }
  static EnableProblem busy() { return Busy{}; }

  // Conversions: each gives the kind copy.
  // A text to show, copied.
  static EnableProblem copy(std::string_view why) { return Copy{std::string(why)}; }
  // An error's own (outermost) text, as its plain display gives it; the
  // causes beneath it are left out. Takes any error with display() or
  // message().
  template <class E>
    requires requires(const E& e) { std::string_view(e.display()); } ||
             requires(const E& e) { std::string_view(e.message()); }
  static EnableProblem from_error(const E& e) {
    if constexpr (requires { std::string_view(e.display()); }) return copy(std::string_view(e.display()));
    else return copy(std::string_view(e.message()));
  }
  // An I/O error: the system's message and, for a system error, its number
  // ("No such file or directory (os error 2)").
  static EnableProblem from_io(const std::error_code& ec);
  // A background task that failed: "task panicked with message \"…\"",
  // "task panicked" (no message), or "task was cancelled" (no exception).
  static EnableProblem from_task_failure(const std::exception_ptr& failure);

  const Kind& kind() const { return kind_; }
  // The tag written under "kind": "needSignIn", "service", "copy", "start",
  // "relay" or "busy".
  std::string_view tag() const;

  // An object value with "kind" and exactly the members of the kind.
  json::Value serialize() const;

  bool operator==(const EnableProblem&) const = default;

 private:
  Kind kind_;
};

// The display text of an I/O error, as from_io words it.
std::string io_error_text(const std::error_code& ec);

}  // namespace velbrook::service
