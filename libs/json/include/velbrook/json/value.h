// Numbers, errors and the JSON value tree.
//
// A number keeps the kind it was written in: a whole number that fits is an
// unsigned or a negative 64-bit integer, anything else (a fraction, an
// exponent, or a whole number beyond both ranges) is a double. An object
// keeps one value per key, its members in ascending byte order of the keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velbrook::json {

// A failed read or parse. Text-mode readers give the place where reading
// stopped (1-based line, column in bytes of that line read so far); readers
// of a parsed Value give none (line 0).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // The message, followed by " at line L column C" when there is a place.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

class Number {
 public:
  enum class Kind : std::uint8_t { u64, i64, f64 };

  constexpr Number() = default;
  static constexpr Number from_u64(std::uint64_t v) { Number n; n.kind_ = Kind::u64; n.u_ = v; return n; }
  // A non-negative v is held as an unsigned integer.
  static constexpr Number from_i64(std::int64_t v) {
    if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
    Number n; n.kind_ = Kind::i64; n.i_ = v; return n;
  }
  static constexpr Number from_f64(double v) { Number n; n.kind_ = Kind::f64; n.f_ = v; return n; }

  Kind kind() const { return kind_; }
  bool is_integer() const { return kind_ != Kind::f64; }
  std::uint64_t as_u64() const { return u_; }  // only for Kind::u64
  std::int64_t as_i64() const { return i_; }   // only for Kind::i64
  double as_f64() const { return f_; }         // only for Kind::f64
  // Any kind converted to the nearest double.
  double to_double() const;

  // The JSON text of the number: integers in decimal, doubles in the
  // shortest form that reads back the same (see format_double).
  std::string text() const;

  bool operator==(const Number& o) const;

 private:
  Kind kind_ = Kind::u64;
  union {
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double f_;
  };
};

class Value;

// The members of an object, kept sorted by key (ascending byte order), one
// value per key.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  // Sorts the members; of members with the same key the last one stays.
  explicit Object(std::vector<Member> members);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets key to v, replacing an earlier value.
  Value& set(std::string key, Value v);
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  bool operator==(const Object& o) const;

 private:
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}                                      // NOLINT
  Value(bool b) : v_(b) {}                                      // NOLINT
  Value(Number n) : v_(n) {}                                    // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                    // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}             // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                  // NOLINT
  Value(Array a) : v_(std::move(a)) {}                          // NOLINT
  Value(Object o) : v_(std::move(o)) {}                         // NOLINT
  // Integers and doubles by their C++ type; other arithmetic types are refused.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i)  // NOLINT
      : v_(std::is_signed_v<I> ? Number::from_i64(static_cast<std::int64_t>(i))
                               : Number::from_u64(static_cast<std::uint64_t>(i))) {}
  Value(double d) : v_(Number::from_f64(d)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors for the kind the value holds (checked by the caller).
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The member key of an object, or nullptr (also when this is no object).
  const Value* find(std::string_view key) const;

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

// What was found, in the words the readers' errors use: "null",
// "boolean `true`", "integer `-1`", "floating point `1.5`",
// "string \"text\"", "sequence", "map".
std::string describe(const Value& v);
std::string describe(const Number& n);
std::string describe_string(std::string_view s);

// The error texts every reader shares.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`, `c`"
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& variants);

}  // namespace velbrook::json
