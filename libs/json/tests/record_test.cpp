// The field-table drivers on small records shaped like the program's own:
// a computer with required, defaulted and optional fields, a nested record,
// a list, an enumeration by text and a free-form value.
#include "velbrook/json/record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velbrook::json {
namespace {

enum class Mode { slow, fast };
// The pointer parameter is unnamed and never read; its type alone picks this table among the
// json_variants overloads. The strings are matched exactly, so "Fast" is refused as an unknown
// variant while "fast" is accepted.
constexpr auto json_variants(const Mode*) {
  return Variants<Mode, 2>{"Mode", {{{"slow", Mode::slow}, {"fast", Mode::fast}}}};
}

// Equality is defaulted so that the round-trip test can compare whole boxes, nested sizes
// included.
struct Size {
  double w = 0;
  double h = 0;
  bool operator==(const Size&) const = default;
};
// Both members are required, so {"w":1} fails with a missing `h`, and a null `h` is a type error
// rather than a zero. The order here is also the order in which compact and pretty text are
// written.
constexpr auto json_record(const Size*) {
  return record("Size", required("w", &Size::w), required("h", &Size::h));
}

// The initializers matter: a member whose defaulted field is absent from the input ends up with
// the value given here, for example a false `open` and a slow `mode`.
struct Box {
  std::string id;
  std::vector<std::string> tags;
  std::optional<Size> size;
  std::optional<std::uint64_t> until;
  bool open = false;
  Mode mode = Mode::slow;
  std::optional<std::string> note;
  Value view;
  bool operator==(const Box&) const = default;
};
// The order of this table is part of the format. It fixes the positions in the array form, the
// order of written keys and the results of field_index, from 0 for `id` to 7 for `view`. Moving an
// entry breaks expectations in several tests below. Only `until` and `note` are marked to vanish
// when default, so an empty `size` is still written as null.
constexpr auto json_record(const Box*) {
  return record("Box",
                required("id", &Box::id),
                required("tags", &Box::tags),
                defaulted("size", &Box::size),
                defaulted("until", &Box::until).omit_when_default(),
                defaulted("open", &Box::open),
                defaulted("mode", &Box::mode),
                optional("note", &Box::note).omit_when_default(),
                defaulted("view", &Box::view));
}

// Reads the record straight from text, with no tree in between, so an error carries the line and
// column where reading stopped.
std::string text_outcome(std::string_view text) {
  auto b = from_text<Box>(text);
  return b ? "ok" : b.error().text();
}

// Goes through a parsed tree first. A syntax error gets the "parse: " prefix to tell it from an
// error of the record itself, which has no position because the tree keeps none.
std::string value_outcome(std::string_view text) {
  auto v = parse(text);
  if (!v) return "parse: " + v.error().text();
  auto b = from_value<Box>(*v);
  return b ? "ok" : b.error().text();
}

// One input with its two expected outcomes, each either "ok" or the exact error text.
struct Case {
  std::string text;
  std::string text_mode;   // outcome reading the text directly
  std::string value_mode;  // outcome reading the parsed value
};

// Runs each input through both reading paths, because they may differ in more than the position.
// Columns count from 1 and point at the last character consumed: for the repeated `id`, column 24
// is the closing quote of the second key. An integer one above the largest u64 is read as a
// floating point number, so it fails as a wrong type, not as a value out of range.
TEST(Record, TextAndValueModes) {
  const Case cases[] = {
      {R"({"id":"a","tags":[]})", "ok", "ok"},
      {"{}", "missing field `id` at line 1 column 2", "missing field `id`"},
      {R"({"tags":[]})", "missing field `id` at line 1 column 11", "missing field `id`"},
      {R"({"Id":"a","tags":[]})", "missing field `id` at line 1 column 20", "missing field `id`"},
      // Repeated keys: refused in text, the last one wins in a value.
      {R"({"id":"a","tags":[],"id":"b"})", "duplicate field `id` at line 1 column 24", "ok"},
      // Unknown keys are skipped whatever they hold, but must be JSON.
      {R"({"x":{"y":[1,{"z":null}]},"id":"a","tags":[],"x":2})", "ok", "ok"},
      {R"({"x":[1,],"id":"a","tags":[]})", "trailing comma at line 1 column 9",
       "parse: trailing comma at line 1 column 9"},
      // Of two bad members the text reports the first met, the value the
      // first by key order.
      {R"({"tags":1,"id":2})", "invalid type: integer `1`, expected a sequence at line 1 column 9",
       "invalid type: integer `2`, expected a string"},
      {R"({"id":null,"tags":[]})", "invalid type: null, expected a string at line 1 column 10",
       "invalid type: null, expected a string"},
      {R"({"id":"a","tags":["x",7]})", "invalid type: integer `7`, expected a string at line 1 column 23",
       "invalid type: integer `7`, expected a string"},
      {R"({"id":"a","tags":{}})", "invalid type: map, expected a sequence at line 1 column 18",
       "invalid type: map, expected a sequence"},
      {R"({"id":"a","tags":"r1"})", R"(invalid type: string "r1", expected a sequence at line 1 column 21)",
       R"(invalid type: string "r1", expected a sequence)"},
      {R"({"id":"a","tags":[],"until":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 30",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","tags":[],"until":1.5e9})",
       "invalid type: floating point `1500000000.0`, expected u64 at line 1 column 33",
       "invalid type: floating point `1500000000.0`, expected u64"},
      {R"({"id":"a","tags":[],"until":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 48",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"id":"a","tags":[],"until":18446744073709551615})", "ok", "ok"},
      {R"({"id":"a","tags":[],"until":null,"note":null,"size":null})", "ok", "ok"},
      {R"({"id":"a","tags":[],"open":1})", "invalid type: integer `1`, expected a boolean at line 1 column 28",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"a","tags":[],"size":{"w":1}})", "missing field `h` at line 1 column 34", "missing field `h`"},
      {R"({"id":"a","tags":[],"size":{"w":1,"h":null}})",
       "invalid type: null, expected f64 at line 1 column 42", "invalid type: null, expected f64"},
      {R"({"id":"a","tags":[],"size":[1]})", "invalid length 1, expected struct Size with 2 elements at line 1 column 30",
       "invalid length 1, expected struct Size with 2 elements"},
      {R"({"id":"a","tags":[],"size":true})", "invalid type: boolean `true`, expected struct Size at line 1 column 31",
       "invalid type: boolean `true`, expected struct Size"},
      {R"({"id":"a","tags":[],"mode":"Fast"})",
       "unknown variant `Fast`, expected one of `slow`, `fast` at line 1 column 33",
       "unknown variant `Fast`, expected one of `slow`, `fast`"},
      {R"({"id":"a","tags":[],"mode":{"fast":null}})", "ok", "ok"},
      {R"({"id":"a","tags":[],"mode":{"fast":0}})",
       "invalid type: integer `0`, expected unit variant at line 1 column 36",
       "invalid type: integer `0`, expected unit variant"},
      {R"({"id":"a","tags":[],"mode":{}})", "invalid value: map, expected map with a single key at line 1 column 29",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"a","tags":[],"mode":{"fast":null,"slow":null}})",
       "invalid value: map, expected map with a single key at line 1 column 40",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"a","tags":[],"mode":3})", "invalid type: integer `3`, expected enum Mode at line 1 column 28",
       "invalid type: integer `3`, expected enum Mode"},
      // Array form: required and optional fields must be there, defaulted ones
      // may be left out from the end.
      {R"(["a",[]])", "invalid length 2, expected struct Box with 8 elements at line 1 column 8",
       "invalid length 2, expected struct Box with 8 elements"},  // "note" is optional, not defaulted
      {R"(["a"])", "invalid length 1, expected struct Box with 8 elements at line 1 column 5",
       "invalid length 1, expected struct Box with 8 elements"},
      {"[]", "invalid length 0, expected struct Box with 8 elements at line 1 column 2",
       "invalid length 0, expected struct Box with 8 elements"},
      {R"(["a",[],null,null,true,"fast"])", "invalid length 6, expected struct Box with 8 elements at line 1 column 30",
       "invalid length 6, expected struct Box with 8 elements"},
      {R"(["a",[],null,null,true,"fast","n",{}])", "ok", "ok"},
      {R"(["a",[],null,null,true,"fast","n",{},9])", "trailing characters at line 1 column 38",
       "invalid length 9, expected fewer elements in array"},
      {R"("box")", R"(invalid type: string "box", expected struct Box at line 1 column 5)",
       R"(invalid type: string "box", expected struct Box)"},
      {"7", "invalid type: integer `7`, expected struct Box at line 1 column 1",
       "invalid type: integer `7`, expected struct Box"},
      {R"({"id":"a","tags":[]} x)", "trailing characters at line 1 column 22",
       "parse: trailing characters at line 1 column 22"},
  };
  // Non-fatal checks are used so that one wrong outcome does not hide the rest, and the input is
  // printed since the table has no case names.
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome(c.text), c.text_mode) << c.text;
    EXPECT_EQ(value_outcome(c.text), c.value_mode) << c.text;
  }
}

// The keys come in neither declared nor sorted order, to show that members are matched by name.
// The absent `until`, `open` and `mode` must keep their defaults.
TEST(Record, DefaultsAndValues) {
  auto b = from_text<Box>(R"({"view":{"b":1,"a":[2.0]},"tags":["x","y"],"id":"i","size":{"h":2,"w":1}})");
  // This has to be fatal, because the lines below dereference the result.
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->id, "i");
  EXPECT_EQ(b->tags, (std::vector<std::string>{"x", "y"}));
  // The input gives `h` before `w`, so reading by position would yield {2, 1}. Comparing the
  // optional with a plain Size also fails if it is empty.
  EXPECT_EQ(b->size, (Size{1, 2}));
  EXPECT_EQ(b->until, std::nullopt);
  EXPECT_FALSE(b->open);
  EXPECT_EQ(b->mode, Mode::slow);
  // The free-form value sorts its keys, so `b` then `a` comes out as `a` then `b`, while 2.0 stays
  // a floating point number.
  EXPECT_EQ(to_text(b->view), R"({"a":[2.0],"b":1})");
}

// Written keys follow the field table, whatever order the members were assigned in.
TEST(Record, WriterOrderAndOmission) {
  Box b;
  b.id = "i";
  // With only `id` set, `until` and `note` disappear, but `size` and `view` are spelled out as
  // null.
  EXPECT_EQ(to_text(b), R"({"id":"i","tags":[],"size":null,"open":false,"mode":"slow","view":null})");
  b.until = 5;
  b.note = "n\"q";
  b.size = Size{1280, 0.5};
  // Once set, the omitted fields return at their declared places: `until` after `size`, `note`
  // before `view`. Doubles keep a fraction even when whole, hence 1280.0.
  EXPECT_EQ(to_text(b),
            R"({"id":"i","tags":[],"size":{"w":1280.0,"h":0.5},"until":5,"open":false,"mode":"slow","note":"n\"q","view":null})");
  EXPECT_EQ(to_text(Size{1, 2}, Style::pretty), "{\n  \"w\": 1.0,\n  \"h\": 2.0\n}");
  // As a tree the keys sort.
  EXPECT_EQ(to_text(to_value(Size{1, 2})), R"({"h":2.0,"w":1.0})");
}

// The three boxes cover sparse, full and awkward content. Omitted fields must come back as their
// defaults for the comparison to hold.
TEST(Record, RoundTrip) {
  std::vector<Box> boxes(3);
  boxes[0].id = "plain";
  // Each member differs from its default and several sit at an edge: 1e16 needs the exponent form,
  // `until` is the largest u64, and the note holds control characters.
  boxes[1] = Box{"full", {"r1", "r2"}, Size{-8, 1e16}, 18446744073709551615ull, true, Mode::fast, "\x01\n",
                 Value(Object({{"z", Value(Array{Value(nullptr), Value(1.5)})}, {"a", Value(-3)}}))};
  // A three-byte UTF-8 character, a backslash and a quote, so that both untouched and escaped
  // characters pass through.
  boxes[2].id = "\xe2\x80\xa8 \\ \"";
  // A list holding one empty string must not collapse into an empty list.
  boxes[2].tags = {""};
  for (Style s : {Style::compact, Style::pretty}) {
    const std::string text = to_text(boxes, s);
    auto back = from_text<std::vector<Box>>(text);
    ASSERT_TRUE(back) << back.error().text() << "\n" << text;
    EXPECT_EQ(*back, boxes);
    auto tree = parse(text);
    ASSERT_TRUE(tree);
    // The same text also goes through the tree, whose sorted keys must not change the resulting
    // boxes.
    auto from_tree = from_value<std::vector<Box>>(*tree);
    ASSERT_TRUE(from_tree);
    EXPECT_EQ(*from_tree, boxes);
  }
}

// Lookup in the field table is case-sensitive and gives no index for an unknown name. Fixed arrays
// need exactly their length: too few elements are reported at the closing bracket, column 5 of
// [1,2], and an extra one where it begins, column 8 of [1,2,3,4].
TEST(Record, FieldIndexAndFixedArrays) {
  EXPECT_EQ(field_index<Box>("id"), 0u);
  EXPECT_EQ(field_index<Box>("view"), 7u);
  EXPECT_EQ(field_index<Box>("Id"), std::nullopt);
  using Bytes = std::array<std::uint8_t, 3>;
  EXPECT_EQ((*from_text<Bytes>("[1,2,255]")), (Bytes{1, 2, 255}));
  EXPECT_EQ(from_text<Bytes>("[1,2]").error().text(), "invalid length 2, expected an array of length 3 at line 1 column 5");
  EXPECT_EQ(from_text<Bytes>("[1,2,3,4]").error().text(), "trailing characters at line 1 column 8");
  EXPECT_EQ(from_text<Bytes>("[1,2,256]").error().text(), "invalid value: integer `256`, expected u8 at line 1 column 8");
  // 4294967296 is 2^32, one past the largest u32. Only the message is compared here, so no
  // position is expected.
  EXPECT_EQ(from_text<std::uint32_t>("4294967296").error().message, "invalid value: integer `4294967296`, expected u32");
  // An exponent makes the number floating point even when its value is whole, so 1e3 is refused
  // for an integer. The reverse is allowed, as the next check shows.
  EXPECT_EQ(from_text<std::uint32_t>("1e3").error().message, "invalid type: floating point `1000.0`, expected u32");
  EXPECT_EQ(*from_text<double>("10"), 10.0);
  EXPECT_EQ(to_text(Bytes{0, 9, 255}), "[0,9,255]");
}

TEST(Record, NestingCountsFromTheRecord) {
  // The record is the first level: a dropped member may nest 126 more.
  const auto with_depth = [](int levels) {
    // The text before the brackets is 24 characters long, so the 127th opening bracket is at
    // column 151, just where the error is expected. Closing brackets match in number to keep the
    // accepted case valid JSON.
    return R"({"id":"a","tags":[],"x":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  EXPECT_EQ(text_outcome(with_depth(126)), "ok");
  EXPECT_EQ(text_outcome(with_depth(127)), "recursion limit exceeded at line 1 column 151");
}

}  // namespace
}  // namespace velbrook::json
