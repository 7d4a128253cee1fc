#include "velbrook/service/awake.h"

#include <gtest/gtest.h>

#include <string>

namespace velbrook::service {
namespace {

struct Case {
  std::string text;
  std::string want;  // the mode's text, or the error text
};

std::string show(const Result<Awake, json::Error>& r) { return r ? std::string(r->text()) : r.error().text(); }
std::string show(const Result<Settings, json::Error>& r) {
  return r ? std::string(r->awake.text()) : r.error().text();
}

TEST(Awake, FromText) {
  const Case cases[] = {
      {R"("off")", "off"},
      {R"( "working" )", "working"},
      {R"("plugged")", "plugged"},
      {R"({"working":null})", "working"},
      {R"("Plugged")", "unknown variant `Plugged`, expected one of `off`, `working`, `plugged` at line 1 column 9"},
      {R"({"Plugged":null})", "unknown variant `Plugged`, expected one of `off`, `working`, `plugged` at line 1 column 10"},
      {R"({"working":true})", "invalid type: boolean `true`, expected unit variant at line 1 column 15"},
      {R"({"working":{}})", "invalid type: map, expected unit variant at line 1 column 12"},
      {"{}", "invalid value: map, expected map with a single key at line 1 column 2"},
      // The first key decides; anything but "}" after its value is refused.
      {R"({"working":null,"off":null})", "invalid value: map, expected map with a single key at line 1 column 16"},
      {R"({"working":null x})", "invalid value: map, expected map with a single key at line 1 column 17"},
      {"1", "invalid type: integer `1`, expected enum Awake at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected enum Awake at line 1 column 4"},
      {"null", "invalid type: null, expected enum Awake at line 1 column 4"},
      {R"(["off"])", "invalid type: sequence, expected enum Awake at line 1 column 1"},
      {R"("off" x)", "trailing characters at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(Awake::from_json(c.text)), c.want) << c.text;
}

TEST(Awake, FromValue) {
  const Case cases[] = {
      {R"("plugged")", "plugged"},
      {R"({"off":null})", "off"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"off":null,"working":null})", "invalid value: map, expected map with a single key"},
      {R"({"off":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"of":null})", "unknown variant `of`, expected one of `off`, `working`, `plugged`"},
      {R"("")", "unknown variant ``, expected one of `off`, `working`, `plugged`"},
      {"1.5", "invalid type: floating point `1.5`, expected enum Awake"},
      {"[]", "invalid type: sequence, expected enum Awake"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(show(Awake::deserialize(*v)), c.want) << c.text;
  }
}

TEST(Awake, CommandArgument) {
  const Case cases[] = {
      {R"({"awake":"working"})", "working"},
      {R"({"awake":{"plugged":null},"other":1})", "plugged"},
      {R"({})", "invalid args `awake` for command `set_awake`: command set_awake missing required key awake"},
      {R"({"awake":true})",
       "invalid args `awake` for command `set_awake`: invalid type: boolean `true`, expected enum Awake"},
      {R"({"awake":"Off"})",
       "invalid args `awake` for command `set_awake`: unknown variant `Off`, expected one of `off`, `working`, `plugged`"},
      {R"({"awake":{}})",
       "invalid args `awake` for command `set_awake`: invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    auto args = json::parse(c.text);
    ASSERT_TRUE(args);
    auto a = Awake::from_command_arg(*args);
    EXPECT_EQ(a ? std::string(a->text()) : a.error(), c.want) << c.text;
  }
}

TEST(Settings, Reading) {
  const Case cases[] = {
      {R"({"awake":"plugged","theme":"dark"})", "plugged"},
      {"{}", "off"},
      {"[]", "off"},
      {R"(["working"])", "working"},
      {R"({"awake":{"working":null}})", "working"},
      {" {\"awake\":\"off\"}\n", "off"},
      {R"({"awake":"Plugged"})",
       "unknown variant `Plugged`, expected one of `off`, `working`, `plugged` at line 1 column 18"},
      {R"({"awake":{"working":true}})", "invalid type: boolean `true`, expected unit variant at line 1 column 24"},
      {R"({"awake":"off","awake":"off"})", "duplicate field `awake` at line 1 column 22"},
      {R"(["working","off"])", "trailing characters at line 1 column 12"},
      {R"("off")", R"(invalid type: string "off", expected struct Settings at line 1 column 5)"},
      {R"({"awake":"off"}])", "trailing characters at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"awake\":\"\xff\"}", "invalid UTF-8 at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(Settings::from_json(c.text)), c.want) << c.text;
}

TEST(Settings, FileForm) {
  EXPECT_EQ(Settings{Awake::off}.serialize(), R"({"awake":"off"})");
  EXPECT_EQ(Settings{Awake::off}.serialize().size(), 15u);
  EXPECT_EQ(Settings{Awake::working}.serialize().size(), 19u);
  EXPECT_EQ(Settings{Awake::plugged}.serialize().size(), 19u);
  for (Awake a : {Awake::off, Awake::working, Awake::plugged}) {
    auto back = Settings::from_json(Settings{a}.serialize());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->awake, a);
  }
}

}  // namespace
}  // namespace velbrook::service
