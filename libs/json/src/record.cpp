/*
 * Builds the phrases that name a struct or an enum, such as "struct Point with 2 elements";
 * "elements" stays plural for a count of 1.
 */
#include "velbrook/json/record.h"

namespace velbrook::json::detail {

std::string struct_text(std::string_view name) {
  std::string s = "struct ";
  s.append(name);
  return s;
}

std::string struct_len_text(std::string_view name, std::size_t n) {
  std::string s = "struct ";
  s.append(name).append(" with ").append(std::to_string(n)).append(" elements");
  return s;
}

std::string enum_text(std::string_view name) {
  std::string s = "enum ";
  s.append(name);
  return s;
}

}  // namespace velbrook::json::detail
