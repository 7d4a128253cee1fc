/*
 * Pins down what the reader accepts, how it words a refusal and at which byte it stops. Most tests
 * run a table of texts through parse, with outcome() turning the result into one comparable
 * string. Others drive a Reader directly, to show that skipping a value checks as strictly as
 * parsing it and that the pull calls work in sequence. The exact messages and columns are part of
 * what is tested, so a change of wording in the reader shows up here.
 */
#include "velbrook/json/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "velbrook/json/writer.h"

namespace velbrook::json {
namespace {

// The text of a parse failure with its place, or "ok".
std::string outcome(std::string_view text) {
  auto v = parse(text);
  return v ? "ok" : v.error().text();
}

// want is the full error text with its place, or "ok" where the text should be accepted.
struct Case {
  std::string text;
  std::string want;
};

TEST(Reader, PlaceIsWhereReadingStopped) {
  // Lines count from 1; the column is the number of bytes of the line read
  // so far: the offending byte counts as read, and after a line feed nothing
  // of the new line has been read yet.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} \n  x", "trailing characters at line 2 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"\"\xc3\xa9\" x", "trailing characters at line 1 column 6"},  // columns are bytes
      {"[\n  tru]", "expected ident at line 2 column 6"},
      {"[\n\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 3"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the text is printed
  // to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

TEST(Reader, SyntaxErrors) {
  const Case cases[] = {
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 at line 1 column 2"},          // overlong
      {"\"\xed\xa0\x80\"", "invalid UTF-8 at line 1 column 3"},      // surrogate in UTF-8
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 at line 1 column 3"},  // beyond U+10FFFF
      {"\"\xe2\x82\"", "invalid UTF-8 at line 1 column 4"},          // cut short
      {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no byte-order mark
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

// Covers scalars at the top level, blanks around a value, an empty key and an escaped NUL. 1e-400
// is too small for a double but is accepted, unlike 1e400.
TEST(Reader, AcceptsWhatJsonAllows) {
  for (std::string_view t : {"null", " true ", "false", "0", "-0", "1e5", "1E+5", "1e-5", "-0.0e0",
                             "\"\"", "\"\\u0000\"", "\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\"",
                             "[]", "{}", "[[],{}]", "{\"\":{}}", "\t\r\n[1]\n", "1e-400"}) {
    EXPECT_EQ(outcome(t), "ok") << t;
  }
}

TEST(Reader, StringEscapesDecode) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00z")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80z");
  auto nul = parse(R"("\u0000")");
  ASSERT_TRUE(nul);
  // The length is given explicitly because a literal "\0" would convert to an empty string.
  EXPECT_EQ(nul->as_string(), std::string(1, '\0'));
}

// want is compared with Number's ==, so the kind and the sign of a zero count as well as the
// value.
struct NumberCase {
  std::string text;
  Number want;
};

// Integers stay exact as long as they fit: u64 from zero up, i64 below zero. One step past either
// end, 18446744073709551616 or -9223372036854775809, turns into a double. A fraction or an
// exponent also makes a double, even for whole values such as 1e3. So -0 is the integer 0, while
// -0.0 and the underflowing -1e-400 keep their sign as doubles.
TEST(Reader, NumbersKeepTheirKind) {
  const NumberCase cases[] = {
      {"0", Number::from_u64(0)},
      {"-0", Number::from_u64(0)},
      {"18446744073709551615", Number::from_u64(18446744073709551615ull)},
      {"18446744073709551616", Number::from_f64(18446744073709551616.0)},
      {"-1", Number::from_i64(-1)},
      {"-9223372036854775808", Number::from_i64(INT64_MIN)},
      {"-9223372036854775809", Number::from_f64(-9223372036854775809.0)},
      {"1.0", Number::from_f64(1.0)},
      {"1e3", Number::from_f64(1000.0)},
      {"1.5e9", Number::from_f64(1.5e9)},
      {"-0.0", Number::from_f64(-0.0)},
      {"1e-400", Number::from_f64(0.0)},
      {"-1e-400", Number::from_f64(-0.0)},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000001e-300",
       Number::from_f64(0.0)},
      {"1.7976931348623157e308", Number::from_f64(1.7976931348623157e308)},
      {"4.9e-324", Number::from_f64(4.9e-324)},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // The message calls error(), which is evaluated only if the assertion fails.
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->as_number(), c.want) << c.text;
  }
  // Past the top of the double range in any spelling.
  for (std::string_view t : {"1.8e308", "100000000000000000000e300", "0.1e310", "-1e309"})
    EXPECT_EQ(parse(t).error().message, "number out of range") << t;
}

// nested(2, "1") gives [[1]].
std::string nested(int levels, std::string_view inner = "") {
  std::string s(static_cast<std::size_t>(levels), '[');
  s += inner;
  s.append(static_cast<std::size_t>(levels), ']');
  return s;
}

TEST(Reader, NestingLimit) {
  EXPECT_EQ(outcome(nested(127)), "ok");
  // The 128th opening bracket is refused as soon as it is read, hence column 128.
  EXPECT_EQ(outcome(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Objects use up the same limit as arrays, one level for each brace.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1";
  objects.append(127, '}');
  EXPECT_EQ(outcome(objects), "ok");
  // The skip of an unknown member counts the same levels.
  const std::string fits = "[" + nested(126) + "]";
  // The outer pair adds one level: 126 inside makes 127, which passes, and 127 inside makes 128,
  // which does not.
  const std::string too_deep = "[" + nested(127) + "]";
  Reader r(fits);
  EXPECT_TRUE(r.skip_value());
  Reader deep(too_deep);
  EXPECT_EQ(deep.skip_value().error().message, "recursion limit exceeded");
}

TEST(Reader, SkipChecksLikeReading) {
  // Every text is refused by the skip exactly where parsing refuses it.
  for (std::string_view t : {"[1,]", "{\"a\":\"\xff\"}", "[1e400]", "{\"a\" 1}", "[\"\\ud800\"]",
                             "[01]", "{\"a\":[1,{\"b\":nul}]}", "[[[[]]]"}) {
    Reader r(t);
    auto skip = r.skip_value();
    auto full = parse(t);
    // Both calls must have failed before their errors can be compared.
    ASSERT_FALSE(full) << t;
    ASSERT_FALSE(skip) << t;
    // Compares the whole errors, not just the messages.
    EXPECT_EQ(skip.error(), full.error()) << t;
  }
  Reader ok(R"({"a":[1,{"b":null,"c":"\u00e9"}],"d":-1.5e3} 7)");
  EXPECT_TRUE(ok.skip_value());
  // The skip leaves the reader just behind the object, so the next read picks up the 7 from the
  // same text.
  EXPECT_EQ(ok.read_number()->as_u64(), 7u);
}

TEST(Reader, ObjectsSortAndLastDuplicateWins) {
  auto v = parse(R"({"b":1,"a":2,"b":3,"\u0061":4})");
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->first, "a");
  EXPECT_EQ(o.find("a")->as_number().as_u64(), 4u);
  EXPECT_EQ(o.find("b")->as_number().as_u64(), 3u);
  // The members come out in key order, not in the order they were read.
  EXPECT_EQ(to_text(*v), R"({"a":4,"b":3})");
}

// Walks one text by hand. The begin calls report whether there is a first element or key, and the
// next calls whether another follows; each value has to be read before moving on.
TEST(Reader, PullInterface) {
  Reader r(R"( {"k":[true,null,"s"],"z":{}} )");
  auto key = r.begin_object();
  // The outer test is for a failed read, the inner one for an object without members.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "k");
  EXPECT_TRUE(*r.begin_array());
  EXPECT_TRUE(*r.read_bool());
  EXPECT_TRUE(*r.array_next());
  // peek tells the kind without using the value up, so read_null still finds it.
  EXPECT_EQ(*r.peek(), Value::Kind::null);
  EXPECT_TRUE(r.read_null());
  EXPECT_TRUE(*r.array_next());
  EXPECT_EQ(*r.read_string(), "s");
  EXPECT_FALSE(*r.array_next());
  // The false from array_next has also closed the array, so the reader is back in the outer
  // object.
  key = r.object_next();
  EXPECT_EQ(**key, "z");
  // An empty object ends with this call alone; the object_next that follows belongs to the outer
  // object.
  EXPECT_FALSE(*r.begin_object());
  EXPECT_FALSE(*r.object_next());
  // finish accepts the blank left after the last brace.
  EXPECT_TRUE(r.finish());
  // A value of the wrong kind is described and counted as read.
  Reader w("  \"a\\nb\"");
  // Two blanks and the six bytes of the string give column 8. The decoded line feed is escaped
  // again in the message.
  EXPECT_EQ(w.unexpected("u64").text(), "invalid type: string \"a\\nb\", expected u64 at line 1 column 8");
  Reader m("\n  {\"x\":1}");
  // For a map only the opening brace counts as read: two blanks and the brace give column 3 of the
  // second line.
  EXPECT_EQ(m.unexpected("a string").text(), "invalid type: map, expected a string at line 2 column 3");
}

}  // namespace
}  // namespace velbrook::json
