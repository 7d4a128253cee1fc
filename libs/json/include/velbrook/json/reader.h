// The validating pull reader.
//
// The reader walks JSON text token by token and refuses anything that is
// not JSON: invalid UTF-8, lone surrogates, control characters in strings,
// numbers beyond the double range, nesting of 128 levels (the first value
// read is level 1), anything but white space after the value.
//
// Places: every error carries the line (1-based) and the column, which is
// the number of bytes of that line read when reading stopped. A token that
// is wrong counts as read up to and including its first wrong byte; a value
// of the wrong kind counts as read whole when it is a scalar and up to its
// opening bracket when it is an array or object. So "{}" read as a record
// with a required field stops at line 1 column 2 (after the "}"), an empty
// text at line 1 column 0, and "1 x" at line 1 column 3 (on the "x").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velbrook/json/value.h"
#include "velbrook/result.h"

namespace velbrook::json {

// Arrays and objects nested this deep fail with "recursion limit exceeded".
inline constexpr int kDepthLimit = 128;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The kind of the next value, after white space; nothing is consumed
  // except the white space. A byte that starts no value fails.
  Result<Value::Kind, Error> peek();

  Result<void, Error> read_null();
  Result<bool, Error> read_bool();
  Result<Number, Error> read_number();
  Result<std::string, Error> read_string();

  // Consumes "[". Answers whether an element follows (false: the "]" has
  // been consumed as well).
  Result<bool, Error> begin_array();
  // After an element: consumes "," and answers true, or "]" and answers false.
  Result<bool, Error> array_next();

  // Consumes "{" and, when the object is not empty, the first key and its
  // ":". Answers the key, or nullopt when "}" came (consumed). The key's
  // view is valid until the next call on the reader.
  Result<std::optional<std::string_view>, Error> begin_object();
  // After a member's value: consumes "," with the next key and ":", or "}".
  Result<std::optional<std::string_view>, Error> object_next();

  // Skips white space and answers whether the next byte is "}".
  bool at_object_end();

  // Reads over one value, checking it as thoroughly as reading it would.
  Result<void, Error> skip_value();
  // Reads one value into a tree.
  Result<Value, Error> read_value();

  // Only white space may be left.
  Result<void, Error> finish();

  // "invalid type: {found}, expected {expected}" for the next value, which is
  // consumed as far as needed to describe it.
  Error unexpected(std::string_view expected);

  // An error at the place reached so far.
  Error error(std::string message) const;
  // An error at the end of the last key read (for "duplicate field").
  Error error_at_key(std::string message) const;
  // An error on the next byte after white space (counted as read).
  Error error_at_next(std::string message);

  std::size_t offset() const { return pos_; }

 private:
  Error error_at(std::string message, std::size_t pos) const;
  void skip_ws();
  Result<std::string_view, Error> read_key();
  Result<void, Error> enter();
  void leave() { --depth_; }
  // Scans a string whose opening quote is at pos_; decoded text into out
  // when out is given. Answers the view of the raw text when no escape
  // occurs and out is null.
  Result<std::string_view, Error> scan_string(std::string* out);
  Result<Number, Error> scan_number();
  Result<void, Error> expect_word(std::string_view word);
  Result<Value, Error> read_value_inner();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t key_line_ = 1;
  std::size_t key_column_ = 0;
  bool escaped_ = false;
  int depth_ = 0;
  std::string key_;
};

// Parses a whole text into a tree: one value, only white space around it.
Result<Value, Error> parse(std::string_view text);

}  // namespace velbrook::json
