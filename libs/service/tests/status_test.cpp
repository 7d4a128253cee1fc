/*
 * Checks how the status records are read from JSON and written back. Two ways in are compared:
 * Local::read works on an already parsed value and gives errors without a place, while
 * Local::from_json works on the text and adds line and column. Table-driven tests pin the exact
 * error wording, and the round trips send each sample through both ways and compare the result
 * with the original. The random round trip builds its strings with random_text, which yields only
 * valid UTF-8.
 */
#include "velbrook/service/status.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace velbrook::service {
namespace {

// Local::read on the parsed text; "ok" or the error text.
std::string read_outcome(std::string_view text) {
  auto v = json::parse(text);
  // The prefix keeps a syntax error from being mistaken for an expected read error.
  if (!v) return "parse: " + v.error().text();
  auto l = Local::read(*v);
  return l ? "ok" : l.error().text();
}

// Leaves out `removed`, so cases that read to the end with it also show that this member may be
// missing.
constexpr std::string_view kRelay = R"("relay":{"configured":true,"connected":false,"error":""})";
// Adds only the braces; callers supply the commas between members.
std::string status(std::string_view members) {
  return "{" + std::string(members) + "}";
}

TEST(Local, ReadsTheStatus) {
  auto v = json::parse(R"({"version":"0.1.4","relay":{"configured":true,"connected":false,"error":""},)"
                       R"("devices":[],"awake":"off","holding":false})");
  ASSERT_TRUE(v);
  auto l = Local::read(*v);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->version, "0.1.4");
  EXPECT_TRUE(l->relay.configured);
  EXPECT_FALSE(l->relay.connected);
  EXPECT_FALSE(l->relay.removed);
  EXPECT_TRUE(l->devices.empty());
  EXPECT_EQ(l->awake, Awake::off);

  // The array form goes by position, in the order of the fields. The relay has three elements
  // here, so `removed` falls back to false, and the mode is given as a map with a null value.
  auto a = json::parse(R"(["0.1.4",[true,true,""],[["ab12","phone",7,true]],{"plugged":null},true])");
  ASSERT_TRUE(a);
  auto la = Local::read(*a);
  ASSERT_TRUE(la) << la.error().text();
  EXPECT_TRUE(la->relay.connected);
  EXPECT_FALSE(la->relay.removed);
  ASSERT_EQ(la->devices.size(), 1u);
  EXPECT_EQ(la->devices[0], (DeviceSeen{"ab12", "phone", 7, true}));
  EXPECT_EQ(la->awake, Awake::plugged);
  EXPECT_TRUE(la->holding);
}

struct Case {
  std::string text;
  std::string want;
};

TEST(Local, ReadErrors) {
  // Ends before `holding`, so a case can leave that member out or append it.
  const std::string rest = std::string(kRelay) + R"(,"devices":[],"awake":"off")";
  // A member of the wrong type is reported even when required ones are absent: `{"relay":"up"}`
  // complains about the relay, not the missing version. Among absent members the first in field
  // order is named, so `{"Version":"0.1.4"}` yields `version`. Arrays have two length errors, one
  // for too few elements, which names the struct, and one for too many, which does not.
  const Case cases[] = {
      {status(R"("version":"0.1.4",)" + rest), "missing field `holding`"},
      {status(R"("version":"0.1.4","devices":[],"awake":"off")"), "missing field `relay`"},
      {status(R"("Version":"0.1.4")"), "missing field `version`"},
      {status(R"("uptime":{"x":[1,2]},"version":"0.1.4",)" + rest + R"(,"holding":true)"), "ok"},
      // Keys given twice in the text keep their last value.
      {status(R"("holding":7,"version":"0.1.4",)" + rest + R"(,"holding":true)"), "ok"},
      {R"(["0.1.4",[true,true,""],[],"off",false,1])", "invalid length 6, expected fewer elements in array"},
      {R"(["0.1.4",[true,true,""],[],"off"])", "invalid length 4, expected struct Local with 5 elements"},
      {R"(["0.1.4",[true,true],[],"off",false])", "invalid length 2, expected struct Relay with 4 elements"},
      {R"(["0.1.4",[true,true,"",true,0],[],"off",false])", "invalid length 5, expected fewer elements in array"},
      {R"(["0.1.4",[true,true,""],[["ab12","phone",0]],"off",false])",
       "invalid length 3, expected struct DeviceSeen with 4 elements"},
      {R"("ready")", R"(invalid type: string "ready", expected struct Local)"},
      {"null", "invalid type: null, expected struct Local"},
      {status(R"("version":"0.1.4","relay":{"configured":true,"connected":false,"error":null})"),
       "invalid type: null, expected a string"},
      {status(R"("version":"0.1.4",)" + std::string(kRelay) + R"(,"devices":{})"),
       "invalid type: map, expected a sequence"},
      {status(R"("version":"0.1.4",)" + std::string(kRelay) + R"(,"devices":[7])"),
       "invalid type: integer `7`, expected struct DeviceSeen"},
      // Of two bad members the one whose key sorts first is reported.
      {status(R"("version":1,"awake":2)"), "invalid type: integer `2`, expected enum Awake"},
      {status(R"("version":"x","awake":"Off")"), "unknown variant `Off`, expected one of `off`, `working`, `plugged`"},
      {status(R"("awake":{"off":null,"working":null})"), "invalid value: map, expected map with a single key"},
      {status(R"("awake":{"working":false})"), "invalid type: boolean `false`, expected unit variant"},
      {status(R"("relay":"up")"), R"(invalid type: string "up", expected struct Relay)"},
      {status(R"("holding":"yes","version":"x")"), R"(invalid type: string "yes", expected a boolean)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text), c.want) << c.text;
}

TEST(DeviceSeen, Until) {
  // The bounds are 0 and 18446744073709551615, the largest 64-bit unsigned value. A number written
  // with a fraction or exponent is a floating point value even when it is whole, so 1e3 is refused
  // and shown as 1000.0.
  const Case cases[] = {
      {R"({"key":"k","name":"","until":18446744073709551615,"here":false})", "ok"},
      {R"({"key":"k","name":"","until":0,"here":false})", "ok"},
      {R"({"key":"k","name":"","until":-1,"here":false})", "invalid value: integer `-1`, expected u64"},
      {R"({"key":"k","name":"","until":1.5,"here":false})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"key":"k","name":"","until":1e3,"here":false})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"key":"k","name":"","until":"5","here":false})", R"(invalid type: string "5", expected u64)"},
      {R"({"key":"k","name":"","until":null,"here":false})", "invalid type: null, expected u64"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    auto d = DeviceSeen::read(*v);
    EXPECT_EQ(d ? "ok" : d.error().text(), c.want) << c.text;
  }
}

TEST(Local, StepsAndFieldIndex) {
  // Indexes count from zero in field order, and the key's case must match.
  EXPECT_EQ(Local::field_index("holding"), 4u);
  EXPECT_EQ(Local::field_index("Version"), std::nullopt);
  EXPECT_EQ(Relay::field_index("removed"), 3u);
  EXPECT_EQ(DeviceSeen::field_index("until"), 2u);
  // One list may mix both forms: the first device is an array, the second an object.
  auto list = json::parse(R"([["a","n",0,true],{"key":"b","name":"m","until":3,"here":false}])");
  auto devices = DeviceSeen::read_list(list->as_array());
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[1].key, "b");
  // The first device is good, but the short second one fails the whole list.
  auto bad = json::parse(R"([["a","n",0,true],["b"]])");
  EXPECT_EQ(DeviceSeen::read_list(bad->as_array()).error().text(),
            "invalid length 1, expected struct DeviceSeen with 4 elements");
  auto relay = json::parse(R"({"configured":false,"connected":false,"error":"refused","removed":true})");
  auto r = Relay::read_object(relay->as_object());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->removed);
  // Three elements are enough because `removed` is the last field and may be left out.
  auto short_relay = json::parse(R"([false,false,"e"])");
  EXPECT_TRUE(Relay::read_array(short_relay->as_array()));
}

TEST(Local, FromTextHasPlaces) {
  EXPECT_EQ(Local::from_json("{\n  \"version\": \"0.1.4\"\n}").error().text(),
            "missing field `relay` at line 3 column 1");
  // Unlike the parsed tree, where the last value wins, reading from text refuses a repeated key.
  // Column 25 is the closing quote of the second `holding`, which spans columns 17 to 25.
  EXPECT_EQ(Local::from_json(R"({"holding":true,"holding":false})").error().text(),
            "duplicate field `holding` at line 1 column 25");
}

TEST(Local, RoundTrip) {
  // The first sample sets only the version, so its exact text below pins the defaults. The others
  // bring in a quote, a newline, a two-byte character and the largest `until`.
  Local samples[3];
  samples[0].version = "0.1.4";
  samples[1] = Local{"1.0", Relay{true, true, "", true},
                     {DeviceSeen{"ab", "phone \"1\"", 0, true}, DeviceSeen{"cd", "", 18446744073709551615ull, false}},
                     Awake::working, true};
  samples[2] = Local{"\xc3\xa9\n", Relay{false, false, "dial: refused", false}, {}, Awake::plugged, false};
  for (const auto& l : samples) {
    const std::string text = l.serialize();
    auto back = Local::read(l.to_value());
    ASSERT_TRUE(back) << back.error().text() << " " << text;
    EXPECT_EQ(*back, l) << text;
    auto direct = Local::from_json(text);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, l);
  }
  EXPECT_EQ(samples[0].serialize(),
            R"({"version":"0.1.4","relay":{"configured":false,"connected":false,"error":"","removed":false},)"
            R"("devices":[],"awake":"off","holding":false})");
}

// Random text over every kind of character: controls, quotes, backslashes,
// two- to four-byte UTF-8.
std::string random_text(std::mt19937& rng) {
  std::string s;
  // Zero to eleven characters, so empty strings occur too.
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) {
    std::uint32_t cp;
    switch (rng() % 4) {
      case 0: cp = rng() % 0x80; break;
      // Picks one of six characters: those with short JSON escapes, the slash, and DEL, which is
      // the last one-byte code.
      case 1: cp = std::string_view("\"\\/\b\n\x7f")[rng() % 6]; break;
      // The largest draw gives 0x80 + 0xD77F = 0xD7FF. The default case resumes at 0xE000 and ends
      // at 0x10FFFF, because surrogates have no valid UTF-8 form.
      case 2: cp = 0x80 + rng() % 0xD780; break;  // up to just below the surrogates
      default: cp = 0xE000 + rng() % (0x110000 - 0xE000); break;
    }
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // For 0xE9 the upper bits are 3, giving 0xC3, and the lower six are 0x29, giving 0xA9.
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // For 0x20AC the three bytes come out as 0xE2, 0x82 and 0xAC.
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return s;
}

TEST(Local, RandomRoundTrip) {
  // The fixed seed makes a failing round repeatable with the same build.
  std::mt19937 rng(0x5eed04);
  for (int i = 0; i < 2000; ++i) {
    Local l;
    l.version = random_text(rng);
    l.relay = Relay{rng() % 2 == 0, rng() % 2 == 0, random_text(rng), rng() % 2 == 0};
    const int devices = static_cast<int>(rng() % 4);
    for (int d = 0; d < devices; ++d) {
      // Zero is forced in about a third of the draws, since it would hardly ever come up
      // otherwise. The first half is widened before the shift so that its bits land in the upper
      // 32.
      const std::uint64_t until = rng() % 3 == 0 ? 0 : (std::uint64_t{rng()} << 32 | rng());
      l.devices.push_back(DeviceSeen{random_text(rng), random_text(rng), until, rng() % 2 == 0});
    }
    // The draw of 0 to 2 is cast directly, which relies on the three modes being numbered from
    // zero.
    l.awake = static_cast<Awake::Mode>(rng() % 3);
    l.holding = rng() % 2 == 0;
    const std::string text = l.serialize();
    auto direct = Local::from_json(text);
    ASSERT_TRUE(direct) << direct.error().text() << "\n" << text;
    // ASSERT stops at the first mismatch, so one fault does not print up to 2000 failures.
    ASSERT_EQ(*direct, l) << text;
    auto tree = Local::read(l.to_value());
    ASSERT_TRUE(tree) << tree.error().text();
    ASSERT_EQ(*tree, l) << text;
  }
}

}  // namespace
}  // namespace velbrook::service
