/*
 * Checks the text the JSON writer produces for numbers, strings and whole trees, and reads most
 * floating point output back through the parser to prove that no precision is lost. Trees are
 * parsed first and then written, so their keys come out sorted, while driving Writer by hand keeps
 * the order of the calls.
 */
#include "velbrook/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velbrook/json/reader.h"

namespace velbrook::json {
namespace {

// Pins where plain digits give way to an exponent: 9999999999999998.0 is plain but 1e16 is not,
// and 1e-5 is plain but 9.99e-6 is not.
TEST(Writer, FloatForms) {
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-8.0, "-8.0"},
      {1280.0, "1280.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1500000000.0, "1500000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {1.5e17, "1.5e17"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.99e-6, "9.99e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(format_double(d), want);
    // And it reads back as the same double.
    auto v = parse(want);
    ASSERT_TRUE(v) << want;
    // This comparison treats -0.0 and 0.0 as equal; the sign of zero is checked by the text above.
    EXPECT_EQ(v->as_number().to_double(), d) << want;
  }
  std::string out;
  Writer w(out);
  w.begin_array();
  // JSON has no infinity or NaN, so both are written as null.
  w.number(std::numeric_limits<double>::infinity());
  w.number(std::nan(""));
  w.end_array();
  EXPECT_EQ(out, "[null,null]");
}

TEST(Writer, FloatsRoundTripOnAGrid) {
  // Shortest digits must still read back exactly, across the range and
  // across the switch to the exponent form.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 20000; ++i) {
    // These xorshift steps give a repeatable sequence of bit patterns. The seed must not be zero,
    // since zero would only produce zero.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double d = std::bit_cast<double>(x);
    if (!std::isfinite(d)) continue;
    std::string t = format_double(d);
    auto v = parse(t);
    ASSERT_TRUE(v) << t;
    // Whole values must keep a fraction or exponent, or they would read back as integers.
    ASSERT_EQ(v->as_number().kind(), Number::Kind::f64) << t;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v->as_number().as_f64()), x) << t;
  }
}

TEST(Writer, StringEscapes) {
  std::string out;
  // The length counts bytes, including the multi-byte characters. Slash, 0x7f and UTF-8 are
  // expected unescaped.
  append_string(out, std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\xe2\x80\xa8", 19));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xe2\x80\xa8\"");
  std::string nul;
  // Without the explicit length the view would be empty.
  append_string(nul, std::string_view("\0", 1));
  EXPECT_EQ(nul, "\"\\u0000\"");
}

TEST(Writer, CompactAndPretty) {
  auto v = parse(R"({"b":[1,"x",{}],"a":{"c":[]},"d":-2,"e":1.0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), R"({"a":{"c":[]},"b":[1,"x",{}],"d":-2,"e":1.0})");
  EXPECT_EQ(to_text(*v, Style::pretty),
            "{\n"
            "  \"a\": {\n"
            "    \"c\": []\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    \"x\",\n"
            "    {}\n"
            "  ],\n"
            "  \"d\": -2,\n"
            "  \"e\": 1.0\n"
            "}");
  EXPECT_EQ(to_text(Value(Array{}), Style::pretty), "[]");
  EXPECT_EQ(to_text(Value(Object{}), Style::pretty), "{}");
}

// Raw text is inserted unquoted, and the writer adds the commas and colons.
TEST(Writer, RawAndKeysInOrderGiven) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("z");
  w.raw("[1,2]");
  w.key("a");
  w.string("é");
  w.end_object();
  EXPECT_EQ(out, R"({"z":[1,2],"a":"é"})");
}

}  // namespace
}  // namespace velbrook::json
