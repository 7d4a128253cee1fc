/*
 * Writes JSON text onto the end of a string the caller owns, either from single calls or from a
 * whole Value tree. A stack of counters, one for each open container, decides where commas and
 * line breaks go. Scalars and opening brackets pass through before_value, which places the
 * separator; key places it for object members and sets a flag so that the value follows directly.
 */
#include "velbrook/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velbrook::json {
namespace {

// Bytes from 0x7f up stay unmarked, so UTF-8 sequences pass through unchanged and unchecked.
constexpr std::array<std::uint8_t, 256> kNeedsEscape = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t seg = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape[c]) continue;
    // seg is the start of the run not yet copied; the run goes out in one piece before the escape
    // that ends it.
    out.append(s.data() + seg, i - seg);
    seg = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  out.append(s.data() + seg, s.size() - seg);
  out.push_back('"');
}

// Expects a finite d, because digits and exponent are found by splitting the text at its 'e'.
void append_double(std::string& out, double d) {
  // Zero would otherwise fall under the 1e-5 limit below and come out as "0e0".
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  // The shortest digits that read back as d, from the scientific form
  // "d.ddde±xx".
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const double mag = std::fabs(d);

  if (neg) out.push_back('-');
  // 1.5e-7 has digits 15 and exponent -7 and keeps the exponent form; a single digit gets no
  // point, as in 1e16.
  if (mag >= 1e16 || mag < 1e-5) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(exp));
    return;
  }
  if (exp >= 0) {
    // 1280 has digits 128 and exponent 3, so four places stand before the point: one zero is
    // filled in, and ".0" is added because the reader would take a plain 1280 for an integer. 12.5
    // has digits 125 and two such places.
    const std::size_t whole = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= whole) {
      out.append(digits);
      out.append(whole - digits.size(), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, whole);
      out.push_back('.');
      out.append(digits, whole);
    }
  } else {
    // 0.00012 has digits 12 and exponent -4, hence three zeros after the point.
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
  }
}

std::string format_double(double d) {
  std::string s;
  append_double(s, d);
  return s;
}

void Writer::newline(std::size_t level) {
  out_.push_back('\n');
  out_.append(2 * level, ' ');
}

void Writer::before_value() {
  // key() has already written the separator and counted the member, so its value does neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (style_ == Style::pretty) newline(counts_.size());
}

void Writer::open(char c) {
  // The parent has to count this value before the new counter goes on the stack.
  before_value();
  out_.push_back(c);
  counts_.push_back(0);
}

void Writer::close(char c) {
  const std::uint32_t n = counts_.back();
  // Popping first puts the closing bracket at the parent's indentation. An empty container stays
  // on one line, as [] or {}.
  counts_.pop_back();
  if (style_ == Style::pretty && n > 0) newline(counts_.size());
  out_.push_back(c);
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::number(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  before_value();
  // JSON has no NaN or infinity, so null takes their place.
  if (!std::isfinite(v)) out_.append("null");
  else append_double(out_, v);
}

void Writer::number(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::u64: number(n.as_u64()); break;
    case Number::Kind::i64: number(n.as_i64()); break;
    case Number::Kind::f64: number(n.as_f64()); break;
  }
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

// The text goes in as it is, so it must already be one complete JSON value.
void Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }
void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }

// Needs an open object on the stack, and its value must be written before the next key.
void Writer::key(std::string_view k) {
  if (counts_.back()++ > 0) out_.push_back(',');
  if (style_ == Style::pretty) newline(counts_.size());
  append_string(out_, k);
  out_.append(style_ == Style::pretty ? ": " : ":");
  after_key_ = true;
}

// Recurses once per nesting level, so the stack used grows with the depth of the tree.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: null(); break;
    case Value::Kind::boolean: boolean(v.as_bool()); break;
    case Value::Kind::number: number(v.as_number()); break;
    case Value::Kind::string: string(v.as_string()); break;
    case Value::Kind::array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case Value::Kind::object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

std::string to_text(const Value& v, Style style) {
  std::string out;
  Writer w(out, style);
  w.value(v);
  return out;
}

}  // namespace velbrook::json
