// The printed (debug) form of records: texts quoted as JSON strings,
// secrets shown only as present or absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velbrook::app {

class Printed {
 public:
  explicit Printed(std::string_view type);

  Printed& text(std::string_view name, std::string_view v);
  Printed& maybe_text(std::string_view name, const std::optional<std::string>& v);
  Printed& list(std::string_view name, const std::vector<std::string>& v);
  Printed& flag(std::string_view name, bool v);
  Printed& number(std::string_view name, std::uint64_t v);
  Printed& maybe_number(std::string_view name, const std::optional<std::uint64_t>& v);
  // "<redacted>" in place of the value.
  Printed& secret(std::string_view name, std::string_view v);
  Printed& maybe_secret(std::string_view name, const std::optional<std::string>& v);

  std::string done();

 private:
  Printed& name(std::string_view n);

  std::string out_;
  bool first_ = true;
};

}  // namespace velbrook::app
