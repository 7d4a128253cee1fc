#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "account/saved.h"
#include "prefs/prefs.h"
#include "tests/outcome.h"

namespace velbrook::app {
namespace {

using testing::Case;
using testing::outcome;

TEST(Prefs, ReadsWithDefaultsAndWritesBothKeys) {
  for (const char* text : {"{}", "[]", " {\"other\":[1]}\n"}) {
    auto p = Prefs::deserialize(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(*p, Prefs{}) << text;
  }
  auto login = Prefs::deserialize(R"({"login_item_set":true})");
  ASSERT_TRUE(login);
  EXPECT_EQ(*login, (Prefs{false, true}));
  EXPECT_EQ(login->serialize(), R"({"skipped_sign_in":false,"login_item_set":true})");
  auto arr = Prefs::deserialize("[true]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (Prefs{true, false}));
  for (bool a : {false, true})
    for (bool b : {false, true}) EXPECT_EQ(Prefs::deserialize(Prefs{a, b}.serialize()).value(), (Prefs{a, b}));
}

TEST(Prefs, ReadErrors) {
  const Case cases[] = {
      {R"({"skipped_sign_in":true,"skipped_sign_in":true})", "duplicate field `skipped_sign_in` at line 1 column 41"},
      {R"({"skipped_sign_in":1})", "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {R"({"skipped_sign_in":"true"})", R"(invalid type: string "true", expected a boolean at line 1 column 25)"},
      {"[true,false,true]", "trailing characters at line 1 column 13"},
      {"null", "invalid type: null, expected struct Prefs at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[[]]", "invalid type: sequence, expected a boolean at line 1 column 2"},
      {R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(Prefs::deserialize(c.text)), c.want) << c.text;
}

TEST(SavedSession, ReadErrors) {
  const Case cases[] = {
      {R"({"email":"me@x","cookie":"c","expires":17})", "ok"},
      {R"(["me@x","c"])", "ok"},
      {"{}", "missing field `email` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Saved with 2 elements at line 1 column 2"},
      {R"(["me@x"])", "invalid length 1, expected struct Saved with 2 elements at line 1 column 8"},
      {R"(["me@x","c",1])", "trailing characters at line 1 column 13"},
      {R"({"cookie":"c"})", "missing field `email` at line 1 column 14"},
      {R"({"email":"me@x"})", "missing field `cookie` at line 1 column 16"},
      {R"({"email":"me@x","email":"me@x"})", "duplicate field `email` at line 1 column 23"},
      {R"({"email":true})", "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {"7", "invalid type: integer `7`, expected struct Saved at line 1 column 1"},
      {"{\"email\":\"m\xff\"}", "invalid UTF-8 at line 1 column 12"},
      // The record itself is level 1: its 128th level fails.
      {R"({"email":"m","cookie":"c","x":)" + std::string(126, '[') + std::string(126, ']') + "}", "ok"},
      {R"({"email":"m","cookie":"c","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 157"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(account::Saved::deserialize(c.text)), c.want) << c.text;

  auto arr = account::Saved::deserialize(R"(["me@x","c"])");
  EXPECT_EQ(*arr, (account::Saved{"me@x", "c"}));
}

TEST(SavedSession, RoundTripAndRedactedPrint) {
  std::mt19937 rng(2718);
  const char* pieces[] = {"a", "@", "\"", "\\", "\t", "\x7f", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  for (int i = 0; i < 500; ++i) {
    account::Saved s;
    for (int n = static_cast<int>(rng() % 8); n > 0; --n) s.email += pieces[rng() % 8];
    for (int n = static_cast<int>(rng() % 8); n > 0; --n) s.cookie += pieces[rng() % 8];
    auto back = account::Saved::deserialize(s.serialize());
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_EQ(*back, s);
  }
  EXPECT_EQ((account::Saved{"me@x", "c\n"}.serialize()), R"({"email":"me@x","cookie":"c\n"})");
  std::ostringstream os;
  os << account::Saved{"me@x", "session=very-secret"};
  EXPECT_EQ(os.str(), R"(Saved {email: "me@x", cookie: <redacted>})");
}

}  // namespace
}  // namespace velbrook::app
