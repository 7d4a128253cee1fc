// read_awake and write_awake on a real settings.json.
#include <gtest/gtest.h>

#include <cstdio>

#include "file_checks.h"
#include "velbrook/service/awake.h"

namespace velbrook::service {
namespace {

using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// What a call wrote to its error stream.
class Captured {
 public:
  // The temporary file is open for both writing and reading and is deleted when the destructor
  // closes it.
  Captured() : f_(std::tmpfile()) {}
  ~Captured() { std::fclose(f_); }
  std::FILE* get() { return f_; }
  // The same stream is written by the code under test and then read here, so it must be flushed
  // and repositioned before the switch to reading. Rewinding also makes the result cover
  // everything written since construction.
  std::string text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

// Each test gets its own fixture object, so no settings file carries over from one test to the
// next. The order of the members matters: paths_ is built from dir_, which must therefore be
// declared first.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(paths_.ensure_dirs()); }
  TempDir dir_;
  Paths paths_{dir_ / "home", "velbrook"};
};

TEST_F(SettingsFile, WrittenFormAndMode) {
  struct Case {
    Awake mode;
    std::string bytes;
  };
  const Case cases[] = {
      {Awake::working, R"({"awake":"working"})"},
      {Awake::plugged, R"({"awake":"plugged"})"},
      {Awake::off, R"({"awake":"off"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_awake(paths_, c.mode));
    EXPECT_EQ(slurp(paths_.settings_file()), c.bytes);
    EXPECT_EQ(mode_of(paths_.settings_file()), 0600u);
    Captured err;
    EXPECT_EQ(read_awake(paths_, platform::system_files(), err.get()), c.mode);
    EXPECT_EQ(err.text(), "");
  }
}

TEST_F(SettingsFile, WritingNeverMakesTheHome) {
  // SetUp made the directories for paths_ only, so this home does not exist when the write is
  // tried.
  const Paths gone{dir_ / "missing", "velbrook"};
  auto r = write_awake(gone, Awake::working);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(gone.home));
}

TEST_F(SettingsFile, FailedWritesKeepTheOldFile) {
  // The helper supplies the Files object, and the lambda reduces the write to whether it
  // succeeded.
  testing::expect_failed_writes_keep_the_old_file(paths_.settings_file(), [&](platform::Files& f) {
    return write_awake(paths_, Awake::plugged, f).has_value();
  });
}

TEST_F(SettingsFile, MissingOrReadableFilesAreNotMoved) {
  struct Case {
    std::optional<std::string> file;
    Awake want;
  };
  // These inputs count as sound: no file, an unknown key beside a valid mode, no mode at all, and
  // a mode spelled as a map whose single value is null.
  const Case cases[] = {
      {std::nullopt, Awake::off},
      {R"({"awake":"plugged","more":[1]})", Awake::plugged},
      {"{}", Awake::off},
      {R"({"awake":{"working":null}})", Awake::working},
  };
  for (const auto& c : cases) {
    // The previous round may have left a file, which would hide the missing-file case.
    std::filesystem::remove(paths_.settings_file());
    if (c.file) spit(paths_.settings_file(), *c.file);
    Captured err;
    EXPECT_EQ(read_awake(paths_, platform::system_files(), err.get()), c.want);
    EXPECT_EQ(err.text(), "");
    EXPECT_FALSE(std::filesystem::exists(damaged_name(paths_.settings_file())));
    if (c.file) {
      EXPECT_EQ(slurp(paths_.settings_file()), *c.file);
    }
  }
}

TEST_F(SettingsFile, DamagedFileIsMovedAsideAndReported) {
  struct Case {
    std::string file;
    std::string error;
  };
  // Columns count from 1 and point at the last byte taken in: in the first case the value's quotes
  // stand at columns 10 and 18, and the error names 18. Empty text gives column 0.
  const Case cases[] = {
      {R"({"awake":"Plugged"})",
       "unknown variant `Plugged`, expected one of `off`, `working`, `plugged` at line 1 column 18"},
      {R"({"awake":{"working":true}})", "invalid type: boolean `true`, expected unit variant at line 1 column 24"},
      {"{\"awake\":\"\xff\"}", "invalid UTF-8 at line 1 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  const Path file = paths_.settings_file();
  const Path aside = damaged_name(file);
  for (const auto& c : cases) {
    spit(file, c.file);
    Captured err;
    EXPECT_EQ(read_awake(paths_, platform::system_files(), err.get()), Awake::off);
    EXPECT_EQ(err.text(), file.string() + " is damaged: " + c.error + "; nothing is set (kept as " +
                              aside.string() + ")\n");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(slurp(aside), c.file);  // a later one replaces the older copy
  }
  // Off until a mode is written again.
  Captured err;
  // The last round moved the file away, so this read finds none. It stays silent because the copy
  // set aside is not looked at.
  EXPECT_EQ(read_awake(paths_, platform::system_files(), err.get()), Awake::off);
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace velbrook::service
