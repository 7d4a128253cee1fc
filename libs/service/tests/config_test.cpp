#include "velbrook/service/config.h"

#include <gtest/gtest.h>

#include "file_checks.h"

namespace velbrook::service {
namespace {

using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;

class ConfigFile : public ::testing::Test {
 protected:
  TempDir dir_;
  Paths paths_{dir_ / "home", "velbrook"};
};

TEST_F(ConfigFile, WrittenFormExactBytes) {
  struct Case {
    const char* what;
    Config config;
    std::string bytes;
  };
  const Case cases[] = {
      {"only the required keys", {"wss://r.example/", "h1", "tok"},
       "{\n  \"relay\": \"wss://r.example/\",\n  \"host_id\": \"h1\",\n  \"host_token\": \"tok\"\n}"},
      {"every key, direct last", {"r", "h", "t", "d", "a", "team", true},
       "{\n  \"relay\": \"r\",\n  \"host_id\": \"h\",\n  \"host_token\": \"t\",\n  \"dial_token\": \"d\",\n"
       "  \"account_key\": \"a\",\n  \"team_id\": \"team\",\n  \"direct\": true\n}"},
      {"escapes, texts as given", {" r\"\\\n", "é", "", std::nullopt, "k"},
       "{\n  \"relay\": \" r\\\"\\\\\\n\",\n  \"host_id\": \"é\",\n  \"host_token\": \"\",\n"
       "  \"account_key\": \"k\"\n}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_config(paths_, c.config)) << c.what;
    EXPECT_EQ(slurp(paths_.config_file()), c.bytes) << c.what;
    EXPECT_EQ(mode_of(paths_.config_file()), 0600u) << c.what;
    auto back = read_config(paths_);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, c.config) << c.what;
  }
  EXPECT_EQ(mode_of(paths_.home), 0700u);
  EXPECT_EQ(mode_of(paths_.keys_dir()), 0700u);
}

TEST_F(ConfigFile, ReadForms) {
  struct Case {
    std::string text;
    std::optional<Config> want;  // else the error after "<path>: "
    std::string error;
  };
  const Case cases[] = {
      {R"({"host_token":"t","relay":"r","host_id":"h"})", Config{"r", "h", "t"}, ""},
      {R"({"relay":"r","host_id":"h","host_token":"t","direct":true})", Config{"r", "h", "t", {}, {}, {}, true}, ""},
      {R"({"relay":"r","host_id":"h","host_token":"t","dial_token":null})", Config{"r", "h", "t"}, ""},
      {R"({"relay":"r","host_id":"h","host_token":"t","extra":[1,{"x":2}]})", Config{"r", "h", "t"}, ""},
      {R"(["r","h","t"])", Config{"r", "h", "t"}, ""},
      {R"(["r","h","t","d",null,"team",true])", Config{"r", "h", "t", "d", {}, "team", true}, ""},
      {"{\"relay\":\"r\",\"host_id\":\"h\",\"host_token\":\"t\"} \n\t\r", Config{"r", "h", "t"}, ""},
      {R"({"relay":"r","host_id":"h","host_token":"t","direct":"yes"})", std::nullopt,
       "invalid type: string \"…\", expected a boolean at line 1 column 58"},
      {R"({"relay":"r","host_id":"h"})", std::nullopt, "missing field `host_token` at line 1 column 27"},
      {R"({"relay":"r","relay":"r"})", std::nullopt, "duplicate field `relay` at line 1 column 20"},
      {R"(["r","h"])", std::nullopt, "invalid length 2, expected struct Config with 7 elements at line 1 column 9"},
      {R"(["r","h","t","d","a","team",true,1])", std::nullopt, "trailing characters at line 1 column 34"},
      {"7", std::nullopt, "invalid type: integer `7`, expected struct Config at line 1 column 1"},
      {R"({"relay":"r","host_id":"h","host_token":"t"}x)", std::nullopt, "trailing characters at line 1 column 45"},
  };
  std::filesystem::create_directories(paths_.home);
  for (const auto& c : cases) {
    spit(paths_.home / "config.json", c.text);
    auto r = read_config(paths_);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text, paths_.config_file().string() + ": " + c.error) << c.text;
      EXPECT_EQ(slurp(paths_.config_file()), c.text);  // reported, never repaired
    }
  }
}

TEST_F(ConfigFile, MissingUnreadableAndDamaged) {
  // Missing: none for load, the init hint for read.
  auto none = load_config(paths_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto missing = read_config(paths_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "cannot read " + paths_.config_file().string() +
                                      " (No such file or directory); run `velbrookd init` first");

  std::filesystem::create_directories(paths_.home);
  spit(paths_.config_file(), "{\"relay\":\"\xff\"}");
  auto not_utf8 = load_config(paths_);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().text, "cannot read " + paths_.config_file().string() +
                                       " (stream did not contain valid UTF-8); run `velbrookd init` first");

  std::filesystem::remove(paths_.config_file());
  std::filesystem::create_directory(paths_.config_file());  // a folder of that name
  auto folder = load_config(paths_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text.rfind("cannot read " + paths_.config_file().string() + " (", 0), 0u);

  std::filesystem::remove(paths_.config_file());
  spit(paths_.config_file(), "{");
  auto damaged = load_config(paths_);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text.rfind(paths_.config_file().string() + ": ", 0), 0u) << damaged.error().text;
  EXPECT_EQ(slurp(paths_.config_file()), "{");
}

TEST_F(ConfigFile, ErrorsNeverQuoteTheFilesStrings) {
  std::filesystem::create_directories(paths_.home);
  for (const std::string text : {R"("host-token-secret")",
                                 R"({"relay":"r","host_id":"h","host_token":"t","direct":"host-token-secret"})",
                                 R"(["r","h","t","d","a","team","host-token-secret"])"}) {
    spit(paths_.config_file(), text);
    auto r = read_config(paths_);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text.find("host-token-secret"), std::string::npos) << r.error().text;
  }
}

TEST_F(ConfigFile, ExtraKeysAreLostOnRewrite) {
  std::filesystem::create_directories(paths_.home);
  spit(paths_.config_file(), R"({"relay":"r","host_id":"h","host_token":"t","dial_token":null,"x":1})");
  auto c = read_config(paths_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(write_config(paths_, *c));
  EXPECT_EQ(slurp(paths_.config_file()), "{\n  \"relay\": \"r\",\n  \"host_id\": \"h\",\n  \"host_token\": \"t\"\n}");
}

TEST_F(ConfigFile, FailedWritesKeepTheOldFile) {
  ASSERT_TRUE(paths_.ensure_dirs());
  testing::expect_failed_writes_keep_the_old_file(paths_.config_file(), [&](platform::Files& f) {
    return write_config(paths_, Config{"r", "h", "t"}, f).has_value();
  });
  // The folders cannot be made: that I/O error, unchanged.
  const Paths blocked{dir_ / "file" / "home", "velbrook"};
  spit(dir_ / "file", "");
  auto r = write_config(blocked, Config{"r", "h", "t"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, std::errc::file_exists);
  EXPECT_EQ(r.error().text, std::make_error_code(std::errc::file_exists).message());
}

}  // namespace
}  // namespace velbrook::service
