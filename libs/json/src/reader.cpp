/*
 * Reads JSON text in one forward pass, either piece by piece on request or as a whole Value tree.
 * peek() skips whitespace and picks a kind from the next byte; the read and begin methods compare
 * that kind with the one wanted, and the scan methods consume the token. After begin_array() or
 * begin_object() reports a member, the caller reads exactly one value, then calls array_next() or
 * object_next(), and repeats until the end is reported. pos_, line_ and line_start_ are shared by
 * all of this and not rewound on failure, so an error's place tells how far reading got.
 */
#include "velbrook/json/reader.h"

#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace velbrook::json {
namespace {

// 1 for the bytes a string holds as they are: printable ASCII other than
// the double quote and the backslash.
constexpr std::array<std::uint8_t, 256> kPlain = [] {
  std::array<std::uint8_t, 256> t{};
  // 0x7F counts as plain too: of the control characters, scan_string() refuses just those below
  // 0x20. Bytes from 0x80 up stay 0, so that they leave the fast loop and have their UTF-8
  // checked.
  for (int c = 0x20; c < 0x80; ++c) t[c] = 1;
  t['"'] = 0;
  t['\\'] = 0;
  return t;
}();

// Takes both letter cases; -1 marks a byte that is no hex digit, which hex4 turns into an error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to U+10FFFF that is no surrogate; scan_string() sees to both before
// calling. For example U+00E9 takes the two-byte branch: 0xC0 | 3 gives C3, 0x80 | 0x29 gives A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The column is the count of bytes from the line's start up to pos. Passing pos_ therefore names
// the last byte consumed, and pos_ + 1 names the byte that was refused. pos must lie on the
// current line, since line_ is used as it stands.
Error Reader::error_at(std::string message, std::size_t pos) const {
  return Error{std::move(message), line_, pos - line_start_};
}

Error Reader::error(std::string message) const { return error_at(std::move(message), pos_); }

// Uses the place saved by read_key(), just after the closing quote of the latest key. Reading a
// nested object moves that place to the inner keys.
Error Reader::error_at_key(std::string message) const {
  return Error{std::move(message), key_line_, key_column_};
}

// Points at the next byte that is not whitespace, counting it in the column. At the end of the
// text there is no such byte, so the column stays at the last one read.
Error Reader::error_at_next(std::string message) {
  skip_ws();
  return error_at(std::move(message), pos_ < text_.size() ? pos_ + 1 : pos_);
}

// Line feeds are counted here. Strings refuse raw control characters, so a token cannot hide a
// line feed from line_. A carriage return is plain whitespace, so "\r\n" counts as one line.
void Reader::skip_ws() {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      ++line_;
      line_start_ = pos_;
    } else {
      break;
    }
  }
}

// Leaves pos_ on the first byte of the value, which the callers rely on when they look at
// text_[pos_] next. The kind is a guess from that one byte: "nope" is reported as null here and
// fails later in expect_word().
Result<Value::Kind, Error> Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
  switch (text_[pos_]) {
    case 'n': return Value::Kind::null;
    case 't':
    case 'f': return Value::Kind::boolean;
    case '"': return Value::Kind::string;
    case '[': return Value::Kind::array;
    case '{': return Value::Kind::object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Value::Kind::number;
    default: return fail(error_at_next("expected value"));
  }
}

// Consumes byte by byte so that the error lands on the first mismatch: "nulx" fails at column 4,
// while "nul" is an end-of-text error. What follows the word is not looked at; the next read finds
// it.
Result<void, Error> Reader::expect_word(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    if (text_[pos_] != c) return fail(error_at("expected ident", pos_ + 1));
    ++pos_;
  }
  return {};
}

Result<void, Error> Reader::read_null() {
  auto k = peek();
  if (!k) return fail(std::move(k).error());
  if (*k != Value::Kind::null) return fail(unexpected("null"));
  return expect_word("null");
}

Result<bool, Error> Reader::read_bool() {
  auto k = peek();
  if (!k) return fail(std::move(k).error());
  if (*k != Value::Kind::boolean) return fail(unexpected("a boolean"));
  // peek() accepted only 't' or 'f' for this kind, so one comparison settles which word must
  // follow.
  bool b = text_[pos_] == 't';
  if (auto ok = expect_word(b ? "true" : "false"); !ok) return fail(std::move(ok).error());
  return b;
}

Result<Number, Error> Reader::read_number() {
  auto k = peek();
  if (!k) return fail(std::move(k).error());
  if (*k != Value::Kind::number) return fail(unexpected("a number"));
  return scan_number();
}

// Expects pos_ on '-' or a digit, as peek() leaves it. The token is checked against the JSON
// grammar first and converted afterwards, so the forms from_chars would accept beyond that grammar
// do not get through.
Result<Number, Error> Reader::scan_number() {
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  const bool neg = text_[pos_] == '-';
  if (neg) ++pos_;
  if (pos_ >= n) return fail(error("EOF while parsing a value"));
  if (!is_digit(text_[pos_])) return fail(error_at("invalid number", pos_ + 1));

  // Whole part, with the significant digits counted for the range check.
  std::uint64_t mag = 0;
  // Once set it stays set, and mag is no longer used; the scan goes on only to find the end of the
  // token.
  bool overflow = false;
  const std::size_t int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at column 2.
    if (pos_ < n && is_digit(text_[pos_])) return fail(error_at("invalid number", pos_ + 1));
  } else {
    while (pos_ < n && is_digit(text_[pos_])) {
      std::uint64_t d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so mag cannot wrap. With mag at 1844674407370955161, a digit 5
      // gives exactly the largest unsigned value and is kept; for a digit 6 the bound drops to
      // 1844674407370955160 and the number overflows.
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      else mag = mag * 10 + d;
      ++pos_;
    }
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  // Both start equal, so without a fraction the later search through the fraction digits has
  // nothing to visit.
  std::size_t frac_start = pos_, frac_end = pos_;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) return fail(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return fail(error_at("invalid number", pos_ + 1));
    frac_start = pos_;
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    frac_end = pos_;
  }
  long long exp = 0;
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool eneg = false;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
      eneg = text_[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= n) return fail(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return fail(error_at("invalid number", pos_ + 1));
    while (pos_ < n && is_digit(text_[pos_])) {
      // Further digits are consumed but not added once exp has reached 1000000000. It can thus
      // grow to 9999999999 at most, which fits, and is still far beyond any double for ordinary
      // digit counts.
      if (exp < 1000000000) exp = exp * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (eneg) exp = -exp;
  }

  // A fraction or exponent makes a double even if the value is whole: 1.0 and 1e2 are not
  // integers. A whole number outside both integer ranges also falls through to the conversion
  // below.
  if (!is_float && !overflow) {
    if (!neg) return Number::from_u64(mag);
    if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Number::from_i64(-static_cast<std::int64_t>(mag));
    // The magnitude 9223372036854775808 has no positive signed counterpart to negate, so the
    // smallest signed value is returned directly. One more, and the number becomes a double.
    if (mag == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return Number::from_i64(std::numeric_limits<std::int64_t>::min());
  }

  double d = 0;
  // Converts the whole token again, sign included, instead of building on mag, so the result is
  // correctly rounded and does not depend on the locale.
  auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, d);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range, or so small that it is zero. The decimal
    // exponent of the first significant digit tells which.
    long long lead = 0;
    // lead becomes the power of ten of the first nonzero digit: 123 gives 2, and 0.001 gives -3
    // because two zeros precede the 1.
    bool found = false;
    for (std::size_t i = int_start; i < int_end && !found; ++i) {
      if (text_[i] != '0') {
        lead = static_cast<long long>(int_end - i) - 1;
        found = true;
      }
    }
    for (std::size_t i = frac_start; i < frac_end && !found; ++i) {
      if (text_[i] != '0') {
        lead = -static_cast<long long>(i - frac_start) - 1;
        found = true;
      }
    }
    // from_chars reports too large and too small alike. For 1e400 the sum is 0 + 400, an error;
    // for 1e-400 it is 0 - 400, so the value becomes zero and keeps its sign.
    if (found && lead + exp > 0) return fail(error("number out of range"));
    d = neg ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != text_.data() + pos_ || !std::isfinite(d)) {
    return fail(error("number out of range"));
  }
  return Number::from_f64(d);
}

// Expects pos_ on the opening quote. Without escapes the result points straight into text_ and out
// is left untouched; with escapes the decoded text is built in *out and the result points there,
// so it lasts only until *out changes. A null out still checks the whole string, but the result is
// then empty if there was an escape.
Result<std::string_view, Error> Reader::scan_string(std::string* out) {
  const std::size_t n = text_.size();
  ++pos_;  // the opening quote
  std::size_t seg = pos_;
  escaped_ = false;
  // Copies the unescaped run from seg to pos_. On the first escape escaped_ is still false, which
  // clears what an earlier string left in the buffer; escaped_ must therefore be set after this
  // call, not before.
  const auto flush = [&] {
    if (out) {
      if (!escaped_) out->clear();
      out->append(text_.data() + seg, pos_ - seg);
    }
  };
  for (;;) {
    while (pos_ < n && kPlain[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    if (pos_ >= n) return fail(error("EOF while parsing a string"));
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      std::string_view v;
      if (escaped_) {
        flush();
        if (out) v = *out;
      } else {
        v = text_.substr(seg, pos_ - seg);
      }
      ++pos_;
      return v;
    }
    if (c == '\\') {
      flush();
      escaped_ = true;
      ++pos_;
      if (pos_ >= n) return fail(error("EOF while parsing a string"));
      char e = text_[pos_];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return fail(error_at("invalid escape", pos_ + 1));
      }
      ++pos_;
      if (plain) {
        if (out) out->push_back(plain);
        seg = pos_;
        continue;
      }
      // Reads exactly four digits and leaves pos_ behind them, or on the first bad byte.
      const auto hex4 = [&]() -> Result<std::uint32_t, Error> {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
          if (pos_ >= n) return fail(error("EOF while parsing a string"));
          int h = hex_digit(text_[pos_]);
          if (h < 0) return fail(error_at("invalid escape", pos_ + 1));
          v = v * 16 + static_cast<std::uint32_t>(h);
          ++pos_;
        }
        return v;
      };
      auto u = hex4();
      if (!u) return fail(std::move(u).error());
      std::uint32_t cp = *u;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone trailing surrogate in hex escape"));
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ + 1 >= n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
          // A text that ends where the second half could still follow is reported as cut short;
          // any other next byte means the first half stands alone.
          if (pos_ >= n || (text_[pos_] == '\\' && pos_ + 1 >= n))
            return fail(error_at("EOF while parsing a string", n));
          return fail(error_at("lone leading surrogate in hex escape", pos_ + 1));
        }
        pos_ += 2;
        auto lo = hex4();
        if (!lo) return fail(std::move(lo).error());
        if (*lo < 0xDC00 || *lo > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
      }
      if (out) append_utf8(*out, cp);
      seg = pos_;
      continue;
    }
    if (c < 0x20) return fail(error_at("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1));
    // A multi-byte UTF-8 sequence: lead byte, then continuation bytes in
    // the ranges that exclude overlong forms, surrogates and values beyond
    // U+10FFFF.
    std::size_t len;
    // These bounds hold for the second byte only. E0 80 is refused because lo is A0 there (an
    // overlong form), and F4 90 because hi is 8F (beyond U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else return fail(error_at("invalid UTF-8", pos_ + 1));
    for (std::size_t i = 1; i < len; ++i) {
      if (pos_ + i >= n) return fail(error_at("EOF while parsing a string", n));
      unsigned char b = static_cast<unsigned char>(text_[pos_ + i]);
      if (b < lo || b > hi) return fail(error_at("invalid UTF-8", pos_ + i + 1));
      // From the third byte on, the full continuation range applies again.
      lo = 0x80;
      hi = 0xBF;
    }
    // Moves only after the whole sequence has passed. The bytes stay in the current run and are
    // copied with it later, if at all.
    pos_ += len;
  }
}

Result<std::string, Error> Reader::read_string() {
  auto k = peek();
  if (!k) return fail(std::move(k).error());
  if (*k != Value::Kind::string) return fail(unexpected("a string"));
  std::string buf;
  auto v = scan_string(&buf);
  if (!v) return fail(std::move(v).error());
  // escaped_ still describes the string just scanned and tells where its text is: in buf after an
  // escape, otherwise only in text_, from which it must be copied.
  if (escaped_) return buf;
  return std::string(*v);
}

// Refuses the level that brings depth_ to kDepthLimit, so at most kDepthLimit - 1 are open. This
// bounds the recursion of read_value_inner() as well as the bit index in skip_value().
Result<void, Error> Reader::enter() {
  if (++depth_ >= kDepthLimit) return fail(error("recursion limit exceeded"));
  return {};
}

// True means a first element is waiting to be read. False means the array was empty and is already
// closed, so array_next() must not be called for it.
Result<bool, Error> Reader::begin_array() {
  auto k = peek();
  if (!k) return fail(std::move(k).error());
  if (*k != Value::Kind::array) return fail(unexpected("a sequence"));
  ++pos_;
  if (auto ok = enter(); !ok) return fail(std::move(ok).error());
  skip_ws();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    leave();
    return false;
  }
  return true;
}

// Call after each element has been consumed. True leaves pos_ at the next element; false means the
// closing bracket was consumed and the level left.
Result<bool, Error> Reader::array_next() {
  skip_ws();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing a list"));
  char c = text_[pos_];
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    // Caught here because peek() would otherwise report the bracket of "[1,]" as a missing value.
    if (text_[pos_] == ']') return fail(error_at_next("trailing comma"));
    return true;
  }
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  return fail(error_at_next("expected `,` or `]`"));
}

// Expects pos_ on the key's opening quote and stops after the colon. The returned view may point
// into key_, which a later key with escapes overwrites, so a caller that needs the key for longer
// must copy it.
Result<std::string_view, Error> Reader::read_key() {
  auto k = scan_string(&key_);
  if (!k) return k;
  // Taken before the whitespace ahead of the colon is skipped, since that may contain a line feed.
  // In {"a" : 1} the column is 4, the closing quote.
  key_line_ = line_;
  key_column_ = pos_ - line_start_;
  skip_ws();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return fail(error_at_next("expected `:`"));
  ++pos_;
  return k;
}

// Returns the first key with its colon already consumed, so a value comes next. An empty optional
// means the object had no members and is already closed.
Result<std::optional<std::string_view>, Error> Reader::begin_object() {
  auto k = peek();
  if (!k) return fail(std::move(k).error());
  if (*k != Value::Kind::object) return fail(unexpected("a map"));
  ++pos_;
  if (auto ok = enter(); !ok) return fail(std::move(ok).error());
  skip_ws();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing an object"));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    leave();
    return std::optional<std::string_view>{};
  }
  if (c != '"') return fail(error_at_next("key must be a string"));
  auto key = read_key();
  if (!key) return fail(std::move(key).error());
  return std::optional<std::string_view>(*key);
}

// Call after the member's value has been consumed. The result reads as in begin_object(); repeated
// keys are not noticed here.
Result<std::optional<std::string_view>, Error> Reader::object_next() {
  skip_ws();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing an object"));
  char c = text_[pos_];
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return fail(error("EOF while parsing an object"));
    c = text_[pos_];
    if (c == '}') return fail(error_at_next("trailing comma"));
    if (c != '"') return fail(error_at_next("key must be a string"));
    auto key = read_key();
    if (!key) return fail(std::move(key).error());
    return std::optional<std::string_view>(*key);
  }
  if (c == '}') {
    ++pos_;
    leave();
    return std::optional<std::string_view>{};
  }
  return fail(error_at_next("expected `,` or `}`"));
}

// Only looks ahead: the brace is not consumed, and the end of the text gives false.
bool Reader::at_object_end() {
  skip_ws();
  return pos_ < text_.size() && text_[pos_] == '}';
}

// Checks syntax as strictly as reading does, but builds no values. Keys still pass through key_,
// so a key view obtained earlier may change.
Result<void, Error> Reader::skip_value() {
  // Iterative, so that skipping needs no stack of its own beyond one bit per
  // open level (true: an object).
  std::bitset<kDepthLimit> is_object;
  int open = 0;
  for (;;) {
    auto k = peek();
    if (!k) return fail(std::move(k).error());
    switch (*k) {
      case Value::Kind::null:
        if (auto ok = expect_word("null"); !ok) return ok;
        break;
      case Value::Kind::boolean:
        if (auto ok = expect_word(text_[pos_] == 't' ? "true" : "false"); !ok) return ok;
        break;
      case Value::Kind::number:
        if (auto ok = scan_number(); !ok) return fail(std::move(ok).error());
        break;
      case Value::Kind::string:
        if (auto ok = scan_string(nullptr); !ok) return fail(std::move(ok).error());
        break;
      case Value::Kind::array: {
        auto more = begin_array();
        if (!more) return fail(std::move(more).error());
        if (*more) {
          // Written even though bits start out false: an earlier object at the same level may have
          // left this one true.
          is_object[static_cast<std::size_t>(open++)] = false;
          continue;
        }
        break;
      }
      case Value::Kind::object: {
        auto key = begin_object();
        if (!key) return fail(std::move(key).error());
        if (*key) {
          is_object[static_cast<std::size_t>(open++)] = true;
          continue;
        }
        break;
      }
    }
    // A value is done; close the levels it finishes.
    for (;;) {
      // In [1,{"a":2}] the 2 ends the object, which lowers open from 2 to 1; array_next() then
      // finds the bracket, open falls to 0 and the loop returns here. If a level has another
      // member, the break leads back to reading its value.
      if (open == 0) return {};
      if (is_object[static_cast<std::size_t>(open - 1)]) {
        auto key = object_next();
        if (!key) return fail(std::move(key).error());
        if (*key) break;
      } else {
        auto more = array_next();
        if (!more) return fail(std::move(more).error());
        if (*more) break;
      }
      --open;
    }
  }
}

Result<Value, Error> Reader::read_value() { return read_value_inner(); }

// Calls itself for each element and member value, with the depth limited by enter(). Any error
// ends the whole read, and the partly built tree is dropped.
Result<Value, Error> Reader::read_value_inner() {
  auto k = peek();
  if (!k) return fail(std::move(k).error());
  switch (*k) {
    case Value::Kind::null:
      if (auto ok = expect_word("null"); !ok) return fail(std::move(ok).error());
      return Value();
    case Value::Kind::boolean: {
      auto b = read_bool();
      if (!b) return fail(std::move(b).error());
      return Value(*b);
    }
    case Value::Kind::number: {
      auto n = scan_number();
      if (!n) return fail(std::move(n).error());
      return Value(*n);
    }
    case Value::Kind::string: {
      auto s = read_string();
      if (!s) return fail(std::move(s).error());
      return Value(std::move(*s));
    }
    case Value::Kind::array: {
      Array a;
      auto more = begin_array();
      if (!more) return fail(std::move(more).error());
      while (*more) {
        auto v = read_value_inner();
        if (!v) return v;
        a.push_back(std::move(*v));
        more = array_next();
        if (!more) return fail(std::move(more).error());
      }
      return Value(std::move(a));
    }
    case Value::Kind::object: {
      std::vector<Object::Member> members;
      auto key = begin_object();
      if (!key) return fail(std::move(key).error());
      while (*key) {
        // The key must be copied before the value is read, because a nested object with an escaped
        // key would overwrite the buffer the view may point to.
        std::string name(**key);
        auto v = read_value_inner();
        if (!v) return v;
        members.emplace_back(std::move(name), std::move(*v));
        key = object_next();
        if (!key) return fail(std::move(key).error());
      }
      // Sorting once at the end lets the constructor settle repeated keys: {"b":1,"a":2,"b":3}
      // becomes a: 2, b: 3.
      return Value(Object(std::move(members)));
    }
  }
  return Value();
}

// Whitespace may follow the last value, but nothing else.
Result<void, Error> Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return fail(error_at_next("trailing characters"));
  return {};
}

// Consumes the value it describes, so the error's place is after a scalar but just after the
// opening bracket of an array or object, whose contents are not read. A malformed scalar gives its
// own syntax error instead. For example, read_bool() on 12 reports a wrong type at column 2.
Error Reader::unexpected(std::string_view expected) {
  auto k = peek();
  if (!k) return std::move(k).error();
  std::string found;
  switch (*k) {
    case Value::Kind::null:
      if (auto ok = expect_word("null"); !ok) return std::move(ok).error();
      found = "null";
      break;
    case Value::Kind::boolean: {
      bool b = text_[pos_] == 't';
      if (auto ok = expect_word(b ? "true" : "false"); !ok) return std::move(ok).error();
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Value::Kind::number: {
      auto n = scan_number();
      if (!n) return std::move(n).error();
      found = describe(*n);
      break;
    }
    case Value::Kind::string: {
      std::string buf;
      auto s = scan_string(&buf);
      if (!s) return std::move(s).error();
      found = describe_string(*s);
      break;
    }
    case Value::Kind::array:
      ++pos_;
      found = "sequence";
      break;
    case Value::Kind::object:
      ++pos_;
      found = "map";
      break;
  }
  return error(invalid_type(found, expected));
}

// Accepts exactly one value: "1 2" reads the 1 and then fails in finish() at column 3. The tree
// holds its own strings, so text need not outlive the call.
Result<Value, Error> parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto ok = r.finish(); !ok) return fail(std::move(ok).error());
  return v;
}

}  // namespace velbrook::json
