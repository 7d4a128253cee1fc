#include "velbrook/service/enable_problem.h"

#include <cerrno>

namespace velbrook::service {

json::Value AccountError::serialize() const {
  json::Object o;
  o.set("code", code);
  o.set("message", message);
  o.set("status", status);
  return o;
}

std::string io_error_text(const std::error_code& ec) {
  std::string s = ec.message();
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    s.append(" (os error ").append(std::to_string(ec.value())).append(")");
  return s;
}

EnableProblem EnableProblem::from_io(const std::error_code& ec) { return copy(io_error_text(ec)); }

EnableProblem EnableProblem::from_task_failure(const std::exception_ptr& failure) {
  if (!failure) return copy("task was cancelled");
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::string why = "task panicked with message ";
    json::append_string(why, e.what());
    return copy(why);
  } catch (...) {
  }
  return copy("task panicked");
}

std::string_view EnableProblem::tag() const {
  static constexpr std::string_view tags[] = {"needSignIn", "service", "copy", "start", "relay", "busy"};
  return tags[kind_.index()];
}

json::Value EnableProblem::serialize() const {
  json::Object o;
  o.set("kind", tag());
  std::visit([&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, Service>) {
      o.set("said", k.said.serialize());
    } else if constexpr (std::is_same_v<K, Copy> || std::is_same_v<K, Relay>) {
      o.set("why", k.why);
    } else if constexpr (std::is_same_v<K, Start>) {
      o.set("why", k.why);
      o.set("log", k.log);
    }
  }, kind_);
  return o;
}

}  // namespace velbrook::service
