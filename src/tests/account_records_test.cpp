#include "account/records.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "tests/outcome.h"

namespace velbrook::app::account {
namespace {

using testing::Case;

// Parses the text, then reads it as R from the tree.
template <class R>
std::string read_outcome(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().text();
  auto r = R::read(*v);
  return r ? "ok" : r.error().text();
}

constexpr std::string_view kSetup = R"("relay":"wss://r","hostId":"h","hostToken":"ht","dialToken":"dt")";

TEST(SetupRecord, Reads) {
  auto v = json::parse("{" + std::string(kSetup) + R"(,"accountKey":null,"connectionId":"c"})");
  auto s = account::Setup::read(*v);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, (account::Setup{"wss://r", "h", "ht", "dt", std::nullopt}));
  auto a = account::Setup::read(*json::parse(R"(["r","h","ht","dt","ak"])"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->account_key, "ak");

  const Case cases[] = {
      {"{" + std::string(kSetup) + "}", "ok"},
      {"{" + std::string(kSetup) + R"(,"accountKey":7})", "invalid type: integer `7`, expected a string"},
      {R"({"relay":"r","hostId":"h","hostToken":"t"})", "missing field `dialToken`"},
      // The key that sorts first reports: "dialToken" before "relay".
      {R"({"relay":1,"dialToken":2})", "invalid type: integer `2`, expected a string"},
      {R"(["r","h","ht","dt"])", "invalid length 4, expected struct Setup with 5 elements"},
      {R"(["r","h","ht","dt",null])", "ok"},
      {R"(["r","h","ht","dt",null,0])", "invalid length 6, expected fewer elements in array"},
      {"false", "invalid type: boolean `false`, expected struct Setup"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<account::Setup>(c.text), c.want) << c.text;
  EXPECT_EQ(account::Setup::field_index("accountKey"), 4u);
  EXPECT_EQ(account::Setup::field_index("accountkey"), std::nullopt);
}

TEST(Host, ReadsWithDefaults) {
  const Case cases[] = {
      {R"({"id":"h1","name":"host"})", "ok"},
      {R"(["h1","host",true])", "ok"},
      {R"(["h1"])", "invalid length 1, expected struct Host with 5 elements"},
      {R"(["h1","host",true,true,true,true])", "invalid length 6, expected fewer elements in array"},
      {R"({"id":"h1","name":"host","online":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"name":"host"})", "missing field `id`"},
      {R"([])", "invalid length 0, expected struct Host with 5 elements"},
      {R"("h1")", R"(invalid type: string "h1", expected struct Host)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Host>(c.text), c.want) << c.text;
  EXPECT_EQ(Host::read(*json::parse(R"({"id":"h1","name":"host"})")).value(), (Host{"h1", "host"}));
  EXPECT_EQ(Host::read(*json::parse(R"(["h1","host",true])")).value(), (Host{"h1", "host", true}));

  auto list = json::parse(R"([["a","n"],{"id":"b","name":"m","ready":true}])");
  auto hosts = Host::read_list(list->as_array());
  ASSERT_TRUE(hosts);
  EXPECT_EQ(*hosts, (std::vector<Host>{{"a", "n"}, {"b", "m", false, false, true}}));
  auto bad = json::parse(R"([["a","n"],["b"]])");
  EXPECT_EQ(Host::read_list(bad->as_array()).error().text(),
            "invalid length 1, expected struct Host with 5 elements");
}

TEST(Host, WritesEveryMember) {
  std::string out;
  Host{"h1", "host", true, true, false}.serialize(out);
  EXPECT_EQ(out, R"({"id":"h1","name":"host","online":true,"linked":true,"ready":false})");
  out = "[";
  Host{"h\"2", "a\x01\x7f/\xc3\xa9"}.serialize(out);
  EXPECT_EQ(out, "[{\"id\":\"h\\\"2\",\"name\":\"a\\u0001\x7f/\xc3\xa9\",\"online\":false,\"linked\":false,\"ready\":false}");
  EXPECT_EQ(host_list_reply({}), "[]");
  EXPECT_EQ(host_list_reply({{"a", "b"}, {"c", "d", true, true, true}}),
            R"([{"id":"a","name":"b","online":false,"linked":false,"ready":false},)"
            R"({"id":"c","name":"d","online":true,"linked":true,"ready":true}])");
}

TEST(Host, RandomRoundTrip) {
  std::mt19937 rng(31337);
  const char* pieces[] = {"a", " / ", "\"", "\\", "\b", "\x1f", "\xc3\xa9", "\xf0\x9f\x98\x80"};
  for (int i = 0; i < 500; ++i) {
    Host h;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) h.id += pieces[rng() % 8];
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) h.name += pieces[rng() % 8];
    h.online = rng() % 2;
    h.linked = rng() % 2;
    h.ready = rng() % 2;
    std::string text;
    h.serialize(text);
    auto v = json::parse(text);
    ASSERT_TRUE(v) << v.error().text();
    auto back = Host::read(*v);
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_EQ(*back, h);
  }
}

TEST(TeamScope, Reads) {
  constexpr std::string_view base = R"("teamId":"t","memberId":"m","teamName":"Team","permission":"viewer")";
  const Case cases[] = {
      {"{" + std::string(base) + R"(,"version":3,"readOnly":true})", "ok"},
      // Any text and any version read; the account code checks them.
      {R"(["t","m","n","owner",0,false])", "ok"},
      {"{" + std::string(base) + R"(,"version":-1,"readOnly":true})", "invalid value: integer `-1`, expected u64"},
      {"{" + std::string(base) + R"(,"version":1})", "missing field `readOnly`"},
      {"{" + std::string(base) + R"(,"version":1.0,"readOnly":true})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"(["t","m","n","viewer",1])", "invalid length 5, expected struct TeamScope with 6 elements"},
      {"{}", "missing field `teamId`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<TeamScope>(c.text), c.want) << c.text;
  EXPECT_EQ(TeamScope::read(*json::parse(R"(["t","m","n","viewer",2,true])")).value(),
            (TeamScope{"t", "m", "n", "viewer", 2, true}));
}

TEST(Way, Reads) {
  const std::string rest = R"("hostKey":"k","hostName":"n","dialToken":"d","grant":"g")";
  const Case cases[] = {
      {R"({"relays":[],)" + rest + R"(,"grantUntil":1700000000,"connectionId":"x"})", "ok"},
      {R"({"relays":"r1",)" + rest + R"(,"grantUntil":1})", R"(invalid type: string "r1", expected a sequence)"},
      {R"({"relays":["r1",2],)" + rest + R"(,"grantUntil":1})", "invalid type: integer `2`, expected a string"},
      {R"({"relays":[],)" + rest + R"(,"grantUntil":1.5e9})",
       "invalid type: floating point `1500000000.0`, expected u64"},
      {R"({"relays":[],)" + rest + R"(,"grantUntil":null})", "invalid type: null, expected u64"},
      {R"({"relays":[],)" + rest + "}", "missing field `grantUntil`"},
      {R"([["r"],"k","n","d","g"])", "invalid length 5, expected struct Way with 6 elements"},
      {"[]", "invalid length 0, expected struct Way with 6 elements"},
      {"{}", "missing field `relays`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Way>(c.text), c.want) << c.text;
  auto w = Way::read(*json::parse(R"([["r1","r2"],"k","n","d","g",18446744073709551615])"));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (Way{{"r1", "r2"}, "k", "n", "d", "g", 18446744073709551615ull}));
}

TEST(AccountRecords, PrintedFormsHideSecrets) {
  std::ostringstream os;
  os << Way{{"wss://r"}, "hk", "box", "secret-dial", "secret-grant", 5} << "\n"
     << account::Setup{"wss://r", "h", "secret-host-token", "secret-dial", "secret-account-key"};
  EXPECT_EQ(os.str(),
            "Way {relays: [\"wss://r\"], host_key: \"hk\", host_name: \"box\", dial_token: <redacted>, "
            "grant: <redacted>, grant_until: 5}\n"
            "Setup {relay: \"wss://r\", host_id: \"h\", host_token: <redacted>, dial_token: <redacted>, "
            "account_key: <redacted>}");
}

}  // namespace
}  // namespace velbrook::app::account
