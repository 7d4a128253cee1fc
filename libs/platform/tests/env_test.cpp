/*
 * Tests variable lookup, the home folder, the executable path and the random source. MapEnv
 * supplies fixed variables, and the test of the real environment sets and removes a variable of
 * its own.
 */
#include "velbrook/platform/env.h"

#include <gtest/gtest.h>

#include <set>

namespace velbrook::platform {
namespace {

TEST(Env, UnsetInvalidAndTextAreToldApart) {
  // c3 a9 is a complete two-byte sequence, while ff cannot occur in UTF-8 at all.
  MapEnv env{{"GOOD", "v\xc3\xa9"}, {"EMPTY", ""}, {"BAD", "x\xff"}};
  EXPECT_EQ(env.get("MISSING").state, EnvValue::State::unset);
  EXPECT_FALSE(env.get("MISSING").is_set());
  EXPECT_EQ(env.get("GOOD").state, EnvValue::State::text);
  EXPECT_EQ(env.text("GOOD"), "v\xc3\xa9");
  EXPECT_EQ(env.text("EMPTY"), "");
  const auto bad = env.get("BAD");
  EXPECT_EQ(bad.state, EnvValue::State::invalid);
  EXPECT_TRUE(bad.is_set());
  EXPECT_EQ(bad.bytes, "x\xff");
  // text() holds back invalid bytes that get() still hands out.
  EXPECT_EQ(env.text("BAD"), std::nullopt);
}

TEST(Env, ProcessEnvironmentReadsAtEachCall) {
  ::setenv("VELBROOK_ENV_PROBE", "one", 1);
  EXPECT_EQ(process_env().text("VELBROOK_ENV_PROBE"), "one");
  ::unsetenv("VELBROOK_ENV_PROBE");
  EXPECT_FALSE(process_env().get("VELBROOK_ENV_PROBE").is_set());
}

TEST(Env, HomeComesFromHomeThenTheUserDatabase) {
  EXPECT_EQ(user_home(MapEnv{{"HOME", "/h/me"}}), std::filesystem::path("/h/me"));
  // An empty HOME is no home; the user database still knows one.
  const auto from_db = user_home(MapEnv{{"HOME", ""}});
  ASSERT_TRUE(from_db.has_value());
  EXPECT_FALSE(from_db->empty());
  EXPECT_EQ(user_home(MapEnv{}), from_db);
}

TEST(Process, ExecutablePathIsThisTestProgram) {
  auto exe = exe_path();
  ASSERT_TRUE(exe) << exe.error().message();
  // Ties the test to the name of its binary; renaming the target means changing this too.
  EXPECT_EQ(exe->filename(), "platform_tests");
  EXPECT_TRUE(exe->is_absolute());
}

TEST(Random, BytesDiffer) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 16; ++i) seen.insert(random_u64());
  EXPECT_EQ(seen.size(), 16u);
  std::uint8_t big[4096] = {};
  ASSERT_TRUE(random_bytes(big));
  int zeros = 0;
  // big starts as all zeros, so a part left unfilled would push the count over the limit.
  for (auto b : big) zeros += b == 0;
  EXPECT_LT(zeros, 100);  // about 16 expected
}

}  // namespace
}  // namespace velbrook::platform
