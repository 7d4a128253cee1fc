#include "redact.h"

#include "velbrook/json/writer.h"

namespace velbrook::app {

Printed::Printed(std::string_view type) : out_(type) { out_.append(" {"); }

Printed& Printed::name(std::string_view n) {
  out_.append(first_ ? "" : ", ").append(n).append(": ");
  first_ = false;
  return *this;
}

Printed& Printed::text(std::string_view n, std::string_view v) {
  name(n);
  json::append_string(out_, v);
  return *this;
}

Printed& Printed::maybe_text(std::string_view n, const std::optional<std::string>& v) {
  if (!v) {
    name(n).out_.append("none");
    return *this;
  }
  return text(n, *v);
}

Printed& Printed::list(std::string_view n, const std::vector<std::string>& v) {
  name(n).out_.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out_.append(", ");
    json::append_string(out_, v[i]);
  }
  out_.push_back(']');
  return *this;
}

Printed& Printed::flag(std::string_view n, bool v) {
  name(n).out_.append(v ? "true" : "false");
  return *this;
}

Printed& Printed::number(std::string_view n, std::uint64_t v) {
  name(n).out_.append(std::to_string(v));
  return *this;
}

Printed& Printed::maybe_number(std::string_view n, const std::optional<std::uint64_t>& v) {
  if (!v) {
    name(n).out_.append("none");
    return *this;
  }
  return number(n, *v);
}

Printed& Printed::secret(std::string_view n, std::string_view) {
  name(n).out_.append("<redacted>");
  return *this;
}

Printed& Printed::maybe_secret(std::string_view n, const std::optional<std::string>& v) {
  name(n).out_.append(v ? "<redacted>" : "none");
  return *this;
}

std::string Printed::done() {
  out_.append("}");
  return std::move(out_);
}

}  // namespace velbrook::app
