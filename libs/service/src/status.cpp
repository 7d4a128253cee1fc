#include "velbrook/service/status.h"

namespace velbrook::service {

Result<Relay, json::Error> Relay::read(const json::Value& v) { return json::from_value<Relay>(v); }
Result<Relay, json::Error> Relay::read_object(const json::Object& o) { return json::from_object<Relay>(o); }
Result<Relay, json::Error> Relay::read_array(const json::Array& a) { return json::from_array<Relay>(a); }
std::optional<std::size_t> Relay::field_index(std::string_view key) { return json::field_index<Relay>(key); }

Result<DeviceSeen, json::Error> DeviceSeen::read(const json::Value& v) { return json::from_value<DeviceSeen>(v); }
Result<DeviceSeen, json::Error> DeviceSeen::read_object(const json::Object& o) {
  return json::from_object<DeviceSeen>(o);
}
Result<DeviceSeen, json::Error> DeviceSeen::read_array(const json::Array& a) {
  return json::from_array<DeviceSeen>(a);
}
Result<std::vector<DeviceSeen>, json::Error> DeviceSeen::read_list(const json::Array& a) {
  std::vector<DeviceSeen> out;
  out.reserve(a.size());
  for (const auto& e : a) {
    auto d = read(e);
    if (!d) return fail(std::move(d).error());
    out.push_back(std::move(*d));
  }
  return out;
}
std::optional<std::size_t> DeviceSeen::field_index(std::string_view key) {
  return json::field_index<DeviceSeen>(key);
}

Result<Local, json::Error> Local::read(const json::Value& v) { return json::from_value<Local>(v); }
Result<Local, json::Error> Local::read_object(const json::Object& o) { return json::from_object<Local>(o); }
Result<Local, json::Error> Local::read_array(const json::Array& a) { return json::from_array<Local>(a); }
std::optional<std::size_t> Local::field_index(std::string_view key) { return json::field_index<Local>(key); }
Result<Local, json::Error> Local::from_json(std::string_view text) { return json::from_text<Local>(text); }

std::string Local::serialize() const { return json::to_text(*this); }

json::Value Local::to_value() const { return json::to_value(*this); }

}  // namespace velbrook::service
