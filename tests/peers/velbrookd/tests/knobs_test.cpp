#include "velbrook/standin/knobs.h"

#include <gtest/gtest.h>

#include "../../../../libs/service/tests/temp_dir.h"

namespace velbrook::standin {
namespace {

TEST(Knobs, ReadFromText) {
  auto all = parse_knobs(R"({"version":"0.1.3","local":"garbled","start_fails_with":"boom",)"
                         R"("never_listens":true,"handshake":"silent","connected":true,)"
                         R"("relay_error":"no route","terms":[{"id":"a"}],"grant":"0aff",)"
                         R"("relay_anywhere":true,"relay_ca":"/ca.pem","direct_bind":"::"})");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->version, "0.1.3");
  EXPECT_EQ(all->local, LocalAnswer::garbled);
  EXPECT_EQ(all->start_fails_with, "boom");
  EXPECT_TRUE(all->never_listens);
  EXPECT_EQ(all->handshake, Handshake::silent);
  EXPECT_TRUE(all->connected);
  EXPECT_EQ(all->relay_error, "no route");
  ASSERT_EQ(all->terms.size(), 1u);
  EXPECT_EQ(all->grant, (std::vector<std::uint8_t>{0x0a, 0xff}));
  EXPECT_TRUE(all->relay_anywhere);
  EXPECT_EQ(all->relay_ca, "/ca.pem");
  EXPECT_EQ(all->direct_bind, "::");

  auto none = parse_knobs("{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Knobs{});
  EXPECT_EQ(none->version, VELBROOK_VERSION);
}

TEST(Knobs, AKnobThatDoesNotReadIsAnError) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"version":4})", "\"version\" must be a string"},
      {R"({"local":"older"})", "\"local\" must be one of \"status\", \"unknown op\", \"garbled\""},
      {R"({"handshake":true})",
       "\"handshake\" must be one of \"answer\", \"close\", \"silent\", \"refuse\", \"garbage\""},
      {R"({"never_listens":"yes"})", "\"never_listens\" must be true or false"},
      {R"({"terms":{}})", "\"terms\" must be an array"},
      {R"({"grant":"xyz"})", "\"grant\" must be hex digits"},
      {R"({"grant":""})", "\"grant\" must be hex digits"},
      {R"({"direct_bind":"localhost"})", "\"direct_bind\" must be an IP address"},
      {R"({"verison":"1"})", "unknown knob \"verison\""},
      {R"(["version"])", "the knobs must be one object"},
      {R"({"version":)", "EOF while parsing a value at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto k = parse_knobs(c.text);
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error(), c.want) << c.text;
  }
}

TEST(Knobs, FromTheHome) {
  velbrook::testing::TempDir dir;
  service::Paths paths{dir.path(), "velbrook"};
  auto missing = load_knobs(paths);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Knobs{});

  velbrook::testing::spit(dir / "standin.json", R"({"version":"9.9.9"})");
  auto set = load_knobs(paths);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->version, "9.9.9");

  velbrook::testing::spit(dir / "standin.json", R"({"version":9})");
  auto bad = load_knobs(paths);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (dir / "standin.json").string() + ": \"version\" must be a string");
}

}  // namespace
}  // namespace velbrook::standin
