/*
 * Implements the JSON tree and the wording of its errors. An Object keeps its members sorted by
 * key with no key twice: the constructor sets this up, set and erase preserve it, and the lookups
 * rely on it for binary search. The describe functions turn a found value into a phrase, which
 * helpers such as invalid_type combine with what was expected.
 */
#include "velbrook/json/value.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "velbrook/json/writer.h"

namespace velbrook::json {

std::string Error::text() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Large integers can lose precision: the u64 18446744073709551615 comes back as
// 18446744073709551616.0.
double Number::to_double() const {
  switch (kind_) {
    case Kind::u64: return static_cast<double>(u_);
    case Kind::i64: return static_cast<double>(i_);
    case Kind::f64: return f_;
  }
  return 0;
}

std::string Number::text() const {
  switch (kind_) {
    case Kind::u64: return std::to_string(u_);
    case Kind::i64: return std::to_string(i_);
    case Kind::f64: return format_double(f_);
  }
  return {};
}

// Kinds must match first, so the integer 1 and the double 1.0 are unequal. The sign check tells
// 0.0 from -0.0, which == alone takes as equal; a NaN equals nothing, itself included.
bool Number::operator==(const Number& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::u64: return u_ == o.u_;
    case Kind::i64: return i_ == o.i_;
    case Kind::f64: return f_ == o.f_ && std::signbit(f_) == std::signbit(o.f_);
  }
  return false;
}

Object::Object(std::vector<Member> members) : members_(std::move(members)) {
  // The sort must be stable: equal keys keep the order given, so the last of a run is the latest.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  // Of equal keys the last one given stays.
  auto out = members_.begin();
  // Each pass takes one run of equal keys and moves its last member down to out. From b:1, a:2,
  // b:3 the sort makes a:2, b:1, b:3, and this loop leaves a:2, b:3.
  for (auto it = members_.begin(); it != members_.end();) {
    auto next = it + 1;
    while (next != members_.end() && next->first == it->first) ++next;
    // While nothing has been dropped yet, a member is already in place, and moving it onto itself
    // could lose its contents.
    if (out != next - 1) *out = std::move(*(next - 1));
    ++out;
    it = next;
  }
  members_.erase(out, members_.end());
}

namespace {
struct KeyLess {
  bool operator()(const Object::Member& m, std::string_view k) const { return m.first < k; }
};
}  // namespace

// lower_bound gives the first member whose key is not less than the one sought, so a missing key
// can land on a neighbour and equality needs its own test.
const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value& Object::set(std::string key, Value v) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->first == key) {
    it->second = std::move(v);
    return it->second;
  }
  // Inserting at the lower bound keeps the members sorted.
  return members_.emplace(it, std::move(key), std::move(v))->second;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool Object::operator==(const Object& o) const { return members_ == o.members_; }

// Null stands for both an absent key and a value that is not an object.
const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_string(out, s);
  return out;
}

std::string describe(const Number& n) {
  if (n.is_integer()) return "integer `" + n.text() + "`";
  // NaN and the infinities are named here because append_double, behind format_double, expects a
  // finite value.
  double d = n.as_f64();
  std::string t = std::isnan(d) ? "NaN" : std::isinf(d) ? (d < 0 ? "-inf" : "inf") : format_double(d);
  return "floating point `" + t + "`";
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::number: return describe(v.as_number());
    case Value::Kind::string: return describe_string(v.as_string());
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return {};
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(found).append(", expected ").append(expected);
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s.append(found).append(", expected ").append(expected);
  return s;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string s = "invalid length ";
  s.append(std::to_string(n)).append(", expected ").append(expected);
  return s;
}

std::string missing_field(std::string_view key) {
  std::string s = "missing field `";
  s.append(key).append("`");
  return s;
}

std::string duplicate_field(std::string_view key) {
  std::string s = "duplicate field `";
  s.append(key).append("`");
  return s;
}

std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& variants) {
  std::string s = "unknown variant `";
  // Control characters of the text found are written as escapes, so that
  // the error text stays one printable line.
  for (char c : found) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and pass
    // for control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      static const char hex[] = "0123456789abcdef";
      s.append("\\u00").push_back(hex[(c >> 4) & 0xf]);
      s.push_back(hex[c & 0xf]);
    } else {
      s.push_back(c);
    }
  }
  s.append("`, expected ");
  if (variants.empty()) return s + "nothing";
  if (variants.size() == 1) return s.append("`").append(variants[0]).append("`");
  s.append("one of ");
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) s.append(", ");
    s.append("`").append(variants[i]).append("`");
  }
  return s;
}

}  // namespace velbrook::json
