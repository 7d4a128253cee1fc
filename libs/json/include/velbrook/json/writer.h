// The writer: compact JSON, or the pretty form of the files (two spaces of
// indent per level, one member per line, ": " after keys, empty arrays and
// objects as "[]" and "{}", no line feed at the end).
//
// Strings escape the double quote, the backslash and the characters below
// U+0020 (\b \t \n \f \r, others as \u00xx); every other character is
// written unchanged. Doubles take the shortest form that reads back the same
// number, with ".0" on whole numbers, and the exponent form (1e16, 1.5e-7)
// for magnitudes of 1e16 and more or below 1e-5; a value that is not finite
// is written null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/json/value.h"

namespace velbrook::json {

enum class Style : std::uint8_t { compact, pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

  void null();
  void boolean(bool b);
  void number(std::uint64_t v);
  void number(std::int64_t v);
  void number(double v);
  void number(const Number& n);
  void string(std::string_view s);
  // Any tree; objects come out in their key order.
  void value(const Value& v);
  // Text that is already one whole JSON value, written as it stands.
  void raw(std::string_view json);

  void begin_array();
  void end_array();
  void begin_object();
  void key(std::string_view k);
  void end_object();

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void newline(std::size_t level);

  std::string& out_;
  Style style_;
  std::vector<std::uint32_t> counts_;  // members so far, per open level
  bool after_key_ = false;
};

// The JSON text of s, quotes included, appended to out.
void append_string(std::string& out, std::string_view s);
// The shortest round-trip text of a finite d, appended to out.
void append_double(std::string& out, double d);
std::string format_double(double d);

// A tree's text in the given style.
std::string to_text(const Value& v, Style style = Style::compact);

}  // namespace velbrook::json
