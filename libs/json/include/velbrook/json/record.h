// Records: one declarative field table per record, read two ways.
//
// A record is a plain struct whose default member values are its defaults,
// described by a json_record() function found by argument-dependent lookup:
//
//   struct Relay {
//     bool configured = false;
//     bool connected = false;
//     std::string error;
//     bool removed = false;
//   };
//   constexpr auto json_record(const Relay*) {
//     return json::record("Relay",
//                         json::required("configured", &Relay::configured),
//                         json::required("connected", &Relay::connected),
//                         json::required("error", &Relay::error),
//                         json::defaulted("removed", &Relay::removed));
//   }
//
// Text mode (from_text, or Codec<T>::read on a Reader) reads a record
// straight from JSON text: an object's keys in the order they come, a key of
// no field skipped (checked like any value), a field's key given twice
// refused at once with "duplicate field `k`", the required fields checked in
// table order after the "}" ("missing field `k`"); or an array of the fields
// in table order, a short one failing with "invalid length N, expected
// struct Relay with 4 elements" and a long one with "trailing characters".
// Errors end with " at line L column C" (Error::text).
//
// Value mode (from_value, or Codec<T>::read on a Value) reads the same
// record out of a parsed tree: the object's members in ascending key order
// (so of several bad members the one whose key sorts first is reported), a
// long array failing with "invalid length N, expected fewer elements in
// array"; errors carry no place.
//
// Presence of a field when its key or element is missing:
//   required   object: "missing field"; array: "invalid length"
//   defaulted  object and array: the struct's default member value
//   optional   object: the default (none); array: "invalid length"
// omit_default() makes the writer leave a field out while it equals its
// type's value-initialized form (none, false, 0, empty).
//
// Enumerations read and written as their texts are described by a
// json_variants() function the same way (see Variants).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "velbrook/json/reader.h"
#include "velbrook/json/value.h"
#include "velbrook/json/writer.h"
#include "velbrook/result.h"

namespace velbrook::json {

enum class Presence : std::uint8_t { required, defaulted, optional };

template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  std::string_view key;
  T R::*member;
  Presence presence;
  bool omit_default = false;

  constexpr Field omit_when_default() const {
    Field f = *this;
    f.omit_default = true;
    return f;
  }
};

template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*member) {
  return {key, member, Presence::required};
}
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*member) {
  return {key, member, Presence::defaulted};
}
template <class R, class T>
constexpr Field<R, T> optional(std::string_view key, T R::*member) {
  return {key, member, Presence::optional};
}

template <class R, class... Fs>
struct RecordDef {
  std::string_view name;
  std::tuple<Fs...> fields;
  static constexpr std::size_t size = sizeof...(Fs);
  static_assert(sizeof...(Fs) < 64, "a record has fewer than 64 fields");
};

template <class R, class... Ts>
constexpr RecordDef<R, Field<R, Ts>...> record(std::string_view name, Field<R, Ts>... fields) {
  return {name, {fields...}};
}

template <class E, std::size_t N>
struct Variants {
  std::string_view name;  // "Awake": the expectation reads "enum Awake"
  std::array<std::pair<std::string_view, E>, N> items;
};

template <class R>
concept IsRecord = requires { json_record(static_cast<const R*>(nullptr)); };
template <class E>
concept IsTextEnum = requires { json_variants(static_cast<const E*>(nullptr)); };

// Codec<T>: how a T is read from text, read from a value, and written.
template <class T, class = void>
struct Codec;

template <class T>
Result<void, Error> read(Reader& r, T& out) { return Codec<T>::read(r, out); }
template <class T>
Result<void, Error> read(const Value& v, T& out) { return Codec<T>::read(v, out); }
template <class T>
void write(Writer& w, const T& v) { Codec<T>::write(w, v); }

// A whole text holding one T, white space around it allowed.
template <class T>
Result<T, Error> from_text(std::string_view text) {
  Reader r(text);
  T out{};
  if (auto ok = Codec<T>::read(r, out); !ok) return fail(std::move(ok).error());
  if (auto ok = r.finish(); !ok) return fail(std::move(ok).error());
  return out;
}

template <class T>
Result<T, Error> from_value(const Value& v) {
  T out{};
  if (auto ok = Codec<T>::read(v, out); !ok) return fail(std::move(ok).error());
  return out;
}

// A record from an object or from its array form, for callers that have
// already looked at the value's kind.
template <class R>
Result<R, Error> from_object(const Object& o) {
  R out{};
  if (auto ok = Codec<R>::read_object(o, out); !ok) return fail(std::move(ok).error());
  return out;
}

template <class R>
Result<R, Error> from_array(const Array& a) {
  R out{};
  if (auto ok = Codec<R>::read_array(a, out); !ok) return fail(std::move(ok).error());
  return out;
}

template <class T>
std::string to_text(const T& v, Style style = Style::compact) {
  std::string out;
  Writer w(out, style);
  Codec<T>::write(w, v);
  return out;
}

// A T as a tree (objects then hold their keys in ascending byte order, as
// error objects and view trees are written). Goes through the text form,
// which always parses; meant for small records.
template <class T>
Value to_value(const T& v) {
  auto tree = parse(to_text(v));
  return tree ? std::move(*tree) : Value();
}

namespace detail {

inline Error plain(std::string message) { return Error{std::move(message)}; }

template <class T>
struct IntName;
template <> struct IntName<std::uint8_t> { static constexpr std::string_view v = "u8"; };
template <> struct IntName<std::uint16_t> { static constexpr std::string_view v = "u16"; };
template <> struct IntName<std::uint32_t> { static constexpr std::string_view v = "u32"; };
template <> struct IntName<std::uint64_t> { static constexpr std::string_view v = "u64"; };
template <> struct IntName<std::int8_t> { static constexpr std::string_view v = "i8"; };
template <> struct IntName<std::int16_t> { static constexpr std::string_view v = "i16"; };
template <> struct IntName<std::int32_t> { static constexpr std::string_view v = "i32"; };
template <> struct IntName<std::int64_t> { static constexpr std::string_view v = "i64"; };

// The integer n as a T, or the error text.
template <class T>
Result<T, std::string> to_int(const Number& n) {
  constexpr auto name = IntName<T>::v;
  switch (n.kind()) {
    case Number::Kind::u64:
      if (n.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail(invalid_value(describe(n), name));
      return static_cast<T>(n.as_u64());
    case Number::Kind::i64:
      if constexpr (std::is_unsigned_v<T>) {
        return fail(invalid_value(describe(n), name));
      } else {
        if (n.as_i64() < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return fail(invalid_value(describe(n), name));
        return static_cast<T>(n.as_i64());
      }
    case Number::Kind::f64:
      break;
  }
  return fail(invalid_type(describe(n), name));
}

template <class Tuple, class F, std::size_t... I>
void for_each_field(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}

// Calls f(field) for the field at index i.
template <class Tuple, class F, std::size_t... I>
Result<void, Error> with_field(const Tuple& t, std::size_t i, F&& f, std::index_sequence<I...>) {
  Result<void, Error> out;
  (void)((i == I ? (out = f(std::get<I>(t)), true) : false) || ...);
  return out;
}

template <class Def>
int index_of(const Def& def, std::string_view key) {
  int found = -1;
  for_each_field(def.fields, [&](auto i, const auto& f) {
    if (found < 0 && f.key == key) found = static_cast<int>(i.value);
  }, std::make_index_sequence<Def::size>{});
  return found;
}

std::string struct_text(std::string_view name);
std::string struct_len_text(std::string_view name, std::size_t n);

}  // namespace detail

// ---- scalars ---------------------------------------------------------------

template <>
struct Codec<bool> {
  static Result<void, Error> read(Reader& r, bool& out) {
    auto k = r.peek();
    if (!k) return fail(std::move(k).error());
    if (*k != Value::Kind::boolean) return fail(r.unexpected("a boolean"));
    auto b = r.read_bool();
    if (!b) return fail(std::move(b).error());
    out = *b;
    return {};
  }
  static Result<void, Error> read(const Value& v, bool& out) {
    if (!v.is_bool()) return fail(detail::plain(invalid_type(describe(v), "a boolean")));
    out = v.as_bool();
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
  static Result<void, Error> read(Reader& r, std::string& out) {
    auto k = r.peek();
    if (!k) return fail(std::move(k).error());
    if (*k != Value::Kind::string) return fail(r.unexpected("a string"));
    auto s = r.read_string();
    if (!s) return fail(std::move(s).error());
    out = std::move(*s);
    return {};
  }
  static Result<void, Error> read(const Value& v, std::string& out) {
    if (!v.is_string()) return fail(detail::plain(invalid_type(describe(v), "a string")));
    out = v.as_string();
    return {};
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<void, Error> read(Reader& r, T& out) {
    auto k = r.peek();
    if (!k) return fail(std::move(k).error());
    if (*k != Value::Kind::number) return fail(r.unexpected(detail::IntName<T>::v));
    auto n = r.read_number();
    if (!n) return fail(std::move(n).error());
    auto i = detail::to_int<T>(*n);
    if (!i) return fail(r.error(std::move(i).error()));
    out = *i;
    return {};
  }
  static Result<void, Error> read(const Value& v, T& out) {
    if (!v.is_number()) return fail(detail::plain(invalid_type(describe(v), detail::IntName<T>::v)));
    auto i = detail::to_int<T>(v.as_number());
    if (!i) return fail(detail::plain(std::move(i).error()));
    out = *i;
    return {};
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.number(static_cast<std::int64_t>(v));
    else w.number(static_cast<std::uint64_t>(v));
  }
};

template <>
struct Codec<double> {
  static Result<void, Error> read(Reader& r, double& out) {
    auto k = r.peek();
    if (!k) return fail(std::move(k).error());
    if (*k != Value::Kind::number) return fail(r.unexpected("f64"));
    auto n = r.read_number();
    if (!n) return fail(std::move(n).error());
    out = n->to_double();
    return {};
  }
  static Result<void, Error> read(const Value& v, double& out) {
    if (!v.is_number()) return fail(detail::plain(invalid_type(describe(v), "f64")));
    out = v.as_number().to_double();
    return {};
  }
  static void write(Writer& w, double v) { w.number(v); }
};

template <>
struct Codec<Value> {
  static Result<void, Error> read(Reader& r, Value& out) {
    auto v = r.read_value();
    if (!v) return fail(std::move(v).error());
    out = std::move(*v);
    return {};
  }
  static Result<void, Error> read(const Value& v, Value& out) {
    out = v;
    return {};
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// ---- containers ------------------------------------------------------------

// null gives none; anything else is read as a T.
template <class T>
struct Codec<std::optional<T>> {
  static Result<void, Error> read(Reader& r, std::optional<T>& out) {
    auto k = r.peek();
    if (!k) return fail(std::move(k).error());
    if (*k == Value::Kind::null) {
      out.reset();
      return r.read_null();
    }
    T v{};
    if (auto ok = Codec<T>::read(r, v); !ok) return ok;
    out = std::move(v);
    return {};
  }
  static Result<void, Error> read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T t{};
    if (auto ok = Codec<T>::read(v, t); !ok) return ok;
    out = std::move(t);
    return {};
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

// A JSON array of T, in order; anything else expects "a sequence".
template <class T>
struct Codec<std::vector<T>> {
  static Result<void, Error> read(Reader& r, std::vector<T>& out) {
    auto k = r.peek();
    if (!k) return fail(std::move(k).error());
    if (*k != Value::Kind::array) return fail(r.unexpected("a sequence"));
    out.clear();
    auto more = r.begin_array();
    if (!more) return fail(std::move(more).error());
    while (*more) {
      if (auto ok = Codec<T>::read(r, out.emplace_back()); !ok) return ok;
      more = r.array_next();
      if (!more) return fail(std::move(more).error());
    }
    return {};
  }
  static Result<void, Error> read(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return fail(detail::plain(invalid_type(describe(v), "a sequence")));
    out.clear();
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array())
      if (auto ok = Codec<T>::read(e, out.emplace_back()); !ok) return ok;
    return {};
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// A JSON array of exactly N elements.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string expecting() { return "an array of length " + std::to_string(N); }
  static Result<void, Error> read(Reader& r, std::array<T, N>& out) {
    auto k = r.peek();
    if (!k) return fail(std::move(k).error());
    if (*k != Value::Kind::array) return fail(r.unexpected(expecting()));
    auto more = r.begin_array();
    if (!more) return fail(std::move(more).error());
    for (std::size_t i = 0; i < N; ++i) {
      if (!*more) return fail(r.error(invalid_length(i, expecting())));
      if (auto ok = Codec<T>::read(r, out[i]); !ok) return ok;
      more = r.array_next();
      if (!more) return fail(std::move(more).error());
    }
    if (*more) return fail(r.error_at_next("trailing characters"));
    return {};
  }
  static Result<void, Error> read(const Value& v, std::array<T, N>& out) {
    if (!v.is_array()) return fail(detail::plain(invalid_type(describe(v), expecting())));
    const auto& a = v.as_array();
    if (a.size() < N) return fail(detail::plain(invalid_length(a.size(), expecting())));
    if (a.size() > N) return fail(detail::plain(invalid_length(a.size(), "fewer elements in array")));
    for (std::size_t i = 0; i < N; ++i)
      if (auto ok = Codec<T>::read(a[i], out[i]); !ok) return ok;
    return {};
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// ---- records ---------------------------------------------------------------

template <IsRecord R>
struct Codec<R> {
  static constexpr auto def() { return json_record(static_cast<const R*>(nullptr)); }
  using Def = decltype(def());
  static constexpr std::size_t N = Def::size;
  using Seq = std::make_index_sequence<N>;

  // The field a key names, or -1: the member is skipped.
  static int field_index(std::string_view key) { return detail::index_of(def(), key); }

  static Result<void, Error> read(Reader& r, R& out) {
    auto k = r.peek();
    if (!k) return fail(std::move(k).error());
    if (*k == Value::Kind::object) return read_object(r, out);
    if (*k == Value::Kind::array) return read_array(r, out);
    return fail(r.unexpected(detail::struct_text(def().name)));
  }

  static Result<void, Error> read_object(Reader& r, R& out) {
    constexpr auto d = def();
    std::uint64_t seen = 0;
    auto key = r.begin_object();
    if (!key) return fail(std::move(key).error());
    while (*key) {
      int i = detail::index_of(d, **key);
      if (i < 0) {
        if (auto ok = r.skip_value(); !ok) return ok;
      } else {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (seen & bit) return fail(r.error_at_key(duplicate_field(**key)));
        seen |= bit;
        auto ok = detail::with_field(d.fields, static_cast<std::size_t>(i), [&](const auto& f) {
          return Codec<typename std::decay_t<decltype(f)>::Type>::read(r, out.*(f.member));
        }, Seq{});
        if (!ok) return ok;
      }
      key = r.object_next();
      if (!key) return fail(std::move(key).error());
    }
    if (auto m = first_missing(seen)) return fail(r.error(missing_field(*m)));
    return {};
  }

  static Result<void, Error> read_array(Reader& r, R& out) {
    constexpr auto d = def();
    auto more = r.begin_array();
    if (!more) return fail(std::move(more).error());
    std::size_t n = 0;
    Result<void, Error> res;
    detail::for_each_field(d.fields, [&](auto, const auto& f) {
      if (!res) return;
      if (!*more) {
        if (f.presence != Presence::defaulted)
          res = fail(r.error(invalid_length(n, detail::struct_len_text(d.name, N))));
        return;
      }
      if (auto ok = Codec<typename std::decay_t<decltype(f)>::Type>::read(r, out.*(f.member)); !ok) {
        res = std::move(ok);
        return;
      }
      ++n;
      more = r.array_next();
      if (!more) res = fail(std::move(more).error());
    }, Seq{});
    if (!res) return res;
    if (*more) return fail(r.error_at_next("trailing characters"));
    return {};
  }

  static Result<void, Error> read(const Value& v, R& out) {
    if (v.is_object()) return read_object(v.as_object(), out);
    if (v.is_array()) return read_array(v.as_array(), out);
    return fail(detail::plain(invalid_type(describe(v), detail::struct_text(def().name))));
  }

  static Result<void, Error> read_object(const Object& o, R& out) {
    constexpr auto d = def();
    std::uint64_t seen = 0;
    for (const auto& member : o) {
      const std::string& key = member.first;
      const Value& val = member.second;
      int i = detail::index_of(d, key);
      if (i < 0) continue;
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) return fail(detail::plain(duplicate_field(key)));
      seen |= bit;
      auto ok = detail::with_field(d.fields, static_cast<std::size_t>(i), [&](const auto& f) {
        return Codec<typename std::decay_t<decltype(f)>::Type>::read(val, out.*(f.member));
      }, Seq{});
      if (!ok) return ok;
    }
    if (auto m = first_missing(seen)) return fail(detail::plain(missing_field(*m)));
    return {};
  }

  static Result<void, Error> read_array(const Array& a, R& out) {
    constexpr auto d = def();
    Result<void, Error> res;
    detail::for_each_field(d.fields, [&](auto i, const auto& f) {
      if (!res) return;
      if (i.value >= a.size()) {
        if (f.presence != Presence::defaulted)
          res = fail(detail::plain(invalid_length(a.size(), detail::struct_len_text(d.name, N))));
        return;
      }
      res = Codec<typename std::decay_t<decltype(f)>::Type>::read(a[i.value], out.*(f.member));
    }, Seq{});
    if (!res) return res;
    if (a.size() > N) return fail(detail::plain(invalid_length(a.size(), "fewer elements in array")));
    return {};
  }

  static void write(Writer& w, const R& v) {
    w.begin_object();
    detail::for_each_field(def().fields, [&](auto, const auto& f) {
      using T = typename std::decay_t<decltype(f)>::Type;
      const T& x = v.*(f.member);
      if constexpr (requires { x == T{}; }) {
        if (f.omit_default && x == T{}) return;
      }
      w.key(f.key);
      Codec<T>::write(w, x);
    }, Seq{});
    w.end_object();
  }

 private:
  static std::optional<std::string_view> first_missing(std::uint64_t seen) {
    std::optional<std::string_view> m;
    detail::for_each_field(def().fields, [&](auto i, const auto& f) {
      if (!m && f.presence == Presence::required && !(seen & (std::uint64_t{1} << i.value))) m = f.key;
    }, Seq{});
    return m;
  }
};

// The field a key names in record R, or nullopt.
template <IsRecord R>
std::optional<std::size_t> field_index(std::string_view key) {
  int i = Codec<R>::field_index(key);
  if (i < 0) return std::nullopt;
  return static_cast<std::size_t>(i);
}

// ---- enumerations by text --------------------------------------------------
//
// Read from a string that is exactly one of the texts, or from an object with
// one key naming the variant and the value null. In value mode an object of
// any other size fails with "invalid value: map, expected map with a single
// key"; in text mode the first key decides and anything but "}" after its
// value fails with that same text. Unknown texts fail with "unknown variant".

namespace detail {
std::string enum_text(std::string_view name);
inline constexpr std::string_view kSingleKey = "map with a single key";
inline constexpr std::string_view kUnitVariant = "unit variant";
}  // namespace detail

template <IsTextEnum E>
struct Codec<E> {
  static constexpr auto def() { return json_variants(static_cast<const E*>(nullptr)); }

  static std::optional<E> lookup(std::string_view s) {
    for (const auto& [text, v] : def().items)
      if (text == s) return v;
    return std::nullopt;
  }
  static std::string unknown(std::string_view s) {
    std::vector<std::string_view> names;
    for (const auto& it : def().items) names.push_back(it.first);
    return unknown_variant(s, names);
  }
  static std::string_view text_of(E e) {
    for (const auto& [text, v] : def().items)
      if (v == e) return text;
    return {};
  }

  static Result<void, Error> read(Reader& r, E& out) {
    auto k = r.peek();
    if (!k) return fail(std::move(k).error());
    if (*k == Value::Kind::string) {
      auto s = r.read_string();
      if (!s) return fail(std::move(s).error());
      auto e = lookup(*s);
      if (!e) return fail(r.error(unknown(*s)));
      out = *e;
      return {};
    }
    if (*k == Value::Kind::object) {
      auto key = r.begin_object();
      if (!key) return fail(std::move(key).error());
      if (!*key) return fail(r.error(invalid_value("map", detail::kSingleKey)));
      auto e = lookup(**key);
      if (!e) return fail(r.error_at_key(unknown(**key)));
      auto vk = r.peek();
      if (!vk) return fail(std::move(vk).error());
      if (*vk != Value::Kind::null) return fail(r.unexpected(detail::kUnitVariant));
      if (auto ok = r.read_null(); !ok) return ok;
      if (!r.at_object_end()) return fail(r.error_at_next(invalid_value("map", detail::kSingleKey)));
      auto end = r.object_next();
      if (!end) return fail(std::move(end).error());
      out = *e;
      return {};
    }
    return fail(r.unexpected(detail::enum_text(def().name)));
  }

  static Result<void, Error> read(const Value& v, E& out) {
    if (v.is_string()) {
      auto e = lookup(v.as_string());
      if (!e) return fail(detail::plain(unknown(v.as_string())));
      out = *e;
      return {};
    }
    if (v.is_object()) {
      const auto& o = v.as_object();
      if (o.size() != 1) return fail(detail::plain(invalid_value("map", detail::kSingleKey)));
      const auto& [key, val] = *o.begin();
      auto e = lookup(key);
      if (!e) return fail(detail::plain(unknown(key)));
      if (!val.is_null()) return fail(detail::plain(invalid_type(describe(val), detail::kUnitVariant)));
      out = *e;
      return {};
    }
    return fail(detail::plain(invalid_type(describe(v), detail::enum_text(def().name))));
  }

  static void write(Writer& w, E v) { w.string(text_of(v)); }
};

}  // namespace velbrook::json
