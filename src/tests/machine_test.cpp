#include "remote/machine.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "tests/outcome.h"

namespace velbrook::app {
namespace {

using testing::Case;
using testing::outcome;

constexpr std::string_view kKey = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

std::string five(std::string_view extra = "") {
  return std::string(R"({"id":"h1","name":"box","relays":["wss://r1"],"dialToken":"t","hostKey":"k")") +
         std::string(extra) + "}";
}

TEST(Machine, ReadsRequiredAndOptionalFields) {
  auto m = Machine::deserialize(five());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, (Machine{"h1", "box", {"wss://r1"}, "t", "k"}));

  auto full = Machine::deserialize(
      five(R"(,"deviceKey":null,"grant":"ab","grantUntil":18446744073709551615,"owner":"https://a\nme@x",)"
           R"("team":{"a":[1,[2,{"b":null}]]},"hostkey":"other")"));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->device_key, std::nullopt);
  EXPECT_EQ(full->grant, "ab");
  EXPECT_EQ(full->grant_until, 18446744073709551615ull);
  EXPECT_EQ(full->owner, "https://a\nme@x");
  // The extra keys are not written back, nor is the null device key.
  EXPECT_EQ(Machine::serialize_list({*full}),
            "[\n  {\n    \"id\": \"h1\",\n    \"name\": \"box\",\n    \"relays\": [\n      \"wss://r1\"\n    ],\n"
            "    \"dialToken\": \"t\",\n    \"hostKey\": \"k\",\n    \"grant\": \"ab\",\n"
            "    \"grantUntil\": 18446744073709551615,\n    \"owner\": \"https://a\\nme@x\"\n  }\n]");

  auto arr = Machine::deserialize(R"(["h1","box",[],"t","k"])");
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(*arr, (Machine{"h1", "box", {}, "t", "k"}));
  auto arr9 = Machine::deserialize(R"(["h1","box",[],"t","k","dk",null,7,"o"])");
  ASSERT_TRUE(arr9) << arr9.error().text();
  EXPECT_EQ(arr9->device_key, "dk");
  EXPECT_EQ(arr9->grant, std::nullopt);
  EXPECT_EQ(arr9->grant_until, 7u);
}

TEST(Machine, ReadErrors) {
  const Case cases[] = {
      {R"({"id":"h1","name":"box","relays":[],"dialToken":"t","hostkey":"k"})",
       "missing field `hostKey` at line 1 column 66"},
      {R"({"id":"h1","dialToken":"t","hostKey":"k"})", "missing field `name` at line 1 column 41"},
      {R"({"id":"h1","relays":[],"relays":[]})", "duplicate field `relays` at line 1 column 31"},
      // A dropped key may come any number of times.
      {five(R"(,"x":1,"x":2)"), "ok"},
      {five(R"(,"grantUntil":1.5)"), "invalid type: floating point `1.5`, expected u64 at line 1 column 92"},
      {five(R"(,"grantUntil":-1)"), "invalid value: integer `-1`, expected u64 at line 1 column 91"},
      {five(R"(,"grantUntil":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 109"},
      {five(R"(,"grantUntil":"5")"), R"(invalid type: string "5", expected u64 at line 1 column 92)"},
      {five(R"(,"owner":7)"), "invalid type: integer `7`, expected a string at line 1 column 85"},
      {R"({"id":"h1","name":"box","relays":"wss://r1"})",
       R"(invalid type: string "wss://r1", expected a sequence at line 1 column 43)"},
      {R"({"id":"h1","name":"box","relays":["a",3]})", "invalid type: integer `3`, expected a string at line 1 column 39"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"(["h1","box"])", "invalid length 2, expected struct Machine with 9 elements at line 1 column 12"},
      {"[]", "invalid length 0, expected struct Machine with 9 elements at line 1 column 2"},
      {R"(["h1","box",[],"t","k",null,null,null,null,1])", "trailing characters at line 1 column 44"},
      {R"("h1")", R"(invalid type: string "h1", expected struct Machine at line 1 column 4)"},
      {"true", "invalid type: boolean `true`, expected struct Machine at line 1 column 4"},
      {five() + " x", "trailing characters at line 1 column 78"},
      {R"({"id" "h1"})", "expected `:` at line 1 column 7"},
      {R"({"id":"h1)", "EOF while parsing a string at line 1 column 9"},
      {"{\n  \"id\": \"h1\",\n  \"name\": \"\\q\"\n}", "invalid escape at line 3 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(Machine::deserialize(c.text)), c.want) << c.text;
}

TEST(Machine, TheFile) {
  auto empty = Machine::deserialize_list("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(Machine::serialize_list({}), "[]");

  // Two records with the same id both read.
  auto two = Machine::deserialize_list(" [" + five() + ",\n" + five() + "]\n");
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->size(), 2u);

  const Case cases[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"[" + five() + "," + R"({"id":"h2"})" + "]", "missing field `name` at line 1 column 89"},
      // The file's own array is the first level: 127 levels read, 128 fail.
      {"[" + five(",\"x\":" + std::string(125, '[') + std::string(125, ']')) + "]", "ok"},
      {"[" + five(",\"x\":" + std::string(126, '[') + std::string(126, ']')) + "]",
       "recursion limit exceeded at line 1 column 207"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(Machine::deserialize_list(c.text)), c.want) << c.text;
}

TEST(Machine, PrettyForm) {
  Machine m{"h1", "box", {}, "t", std::string(kKey)};
  m.device_key = "d";
  EXPECT_EQ(Machine::serialize_list({m, m}),
            "[\n  {\n    \"id\": \"h1\",\n    \"name\": \"box\",\n    \"relays\": [],\n    \"dialToken\": \"t\",\n"
            "    \"hostKey\": \"" + std::string(kKey) + "\",\n    \"deviceKey\": \"d\"\n  },\n"
            "  {\n    \"id\": \"h1\",\n    \"name\": \"box\",\n    \"relays\": [],\n    \"dialToken\": \"t\",\n"
            "    \"hostKey\": \"" + std::string(kKey) + "\",\n    \"deviceKey\": \"d\"\n  }\n]");
  EXPECT_EQ((Machine{"a", "b\x01\"\\", {"r"}, "t", "k"}.serialize()),
            "{\n  \"id\": \"a\",\n  \"name\": \"b\\u0001\\\"\\\\\",\n  \"relays\": [\n    \"r\"\n  ],\n"
            "  \"dialToken\": \"t\",\n  \"hostKey\": \"k\"\n}");
}

TEST(Machine, PrintedFormHidesSecrets) {
  Machine m{"h1", "box", {"wss://r"}, "dial-secret", "hk", "device-secret", "grant-secret", 9, "o"};
  std::ostringstream os;
  os << m;
  const std::string printed = os.str();
  EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\"h1\""), std::string::npos) << printed;
  EXPECT_NE(printed.find("<redacted>"), std::string::npos) << printed;
  EXPECT_EQ(::testing::PrintToString(m), printed);
}

TEST(Machine, RandomListsRoundTrip) {
  std::mt19937 rng(7331);
  const std::string alphabet[] = {"a", "\"", "\\", "\n", "\x1f", "\xc3\xa9", "\xf0\x9f\x98\x80", "/", " "};
  const auto text = [&] {
    std::string s;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) s += alphabet[rng() % std::size(alphabet)];
    return s;
  };
  const auto maybe = [&]() -> std::optional<std::string> {
    if (rng() % 2) return std::nullopt;
    return text();
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<Machine> list(rng() % 4);
    for (auto& m : list) {
      m.id = text();
      m.name = text();
      for (int r = static_cast<int>(rng() % 3); r > 0; --r) m.relays.push_back(text());
      m.dial_token = text();
      m.host_key = text();
      m.device_key = maybe();
      m.grant = maybe();
      if (rng() % 2) m.grant_until = (std::uint64_t{rng()} << 32) | rng();
      m.owner = maybe();
    }
    const std::string file = Machine::serialize_list(list);
    auto back = Machine::deserialize_list(file);
    ASSERT_TRUE(back) << back.error().text() << "\n" << file;
    ASSERT_EQ(*back, list) << file;
    ASSERT_EQ(Machine::serialize_list(*back), file);
    for (const auto& m : list) {
      auto one = Machine::deserialize(m.serialize());
      ASSERT_TRUE(one) << one.error().text();
      ASSERT_EQ(*one, m);
    }
  }
}

}  // namespace
}  // namespace velbrook::app
