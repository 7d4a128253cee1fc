#include "velbrook/service/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace velbrook::service {
namespace {

using platform::FaultyFiles;
using platform::FileOp;
using platform::MapEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

mode_t mode_of(const Path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const Path& dir) {
  return *platform::system_files().list(dir);
}

TEST(Paths, HomeFromTheEnvironment) {
  struct Case {
    const char* what;
    MapEnv env;
    std::optional<Path> user_home;
    Path home;
  };
  const Case cases[] = {
      {"set", {{"VELBROOK_HOME", "/srv/vb"}}, Path("/home/u"), "/srv/vb"},
      {"not utf-8, taken as bytes", {{"VELBROOK_HOME", "/srv/\xff"}}, Path("/home/u"), "/srv/\xff"},
      {"relative", {{"VELBROOK_HOME", "rel/x"}}, Path("/home/u"), "rel/x"},
      // An empty value counts as unset.
      {"empty", {{"VELBROOK_HOME", ""}}, Path("/home/u"), "/home/u/.velbrook"},
      {"unset", {}, Path("/home/u"), "/home/u/.velbrook"},
      {"unset, no user home", {}, std::nullopt, ".velbrook"},
      {"empty, no user home", {{"VELBROOK_HOME", ""}}, std::nullopt, ".velbrook"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Paths::from_env(c.env, c.user_home).home, c.home) << c.what;
  }
}

TEST(Paths, TmuxSocketFromTheEnvironment) {
  struct Case {
    MapEnv env;
    std::string socket;
  };
  const Case cases[] = {
      {{}, "velbrook"},
      {{{"VELBROOK_TMUX_SOCKET", "mine"}}, "mine"},
      {{{"VELBROOK_TMUX_SOCKET", ""}}, ""},
      {{{"VELBROOK_TMUX_SOCKET", "bad\xc3"}}, "velbrook"},
  };
  for (const auto& c : cases) EXPECT_EQ(Paths::from_env(c.env, Path("/h")).tmux_socket, c.socket);
}

TEST(Paths, FileNames) {
  const Paths p{"/v", "velbrook"};
  EXPECT_EQ(p.attach_socket(), "/v/attach.sock");
  EXPECT_EQ(p.log_file(), "/v/logs/velbrookd.log");
  EXPECT_EQ(p.config_file(), "/v/config.json");
  EXPECT_EQ(p.relays_file(), "/v/relays.json");
  EXPECT_EQ(p.bin_dir(), "/v/bin");
  EXPECT_EQ(p.devices_file(), "/v/devices.json");
  EXPECT_EQ(p.pairing_file(), "/v/pairing.json");
  EXPECT_EQ(p.host_key_file(), "/v/keys/host.json");
  EXPECT_EQ(p.settings_file(), "/v/settings.json");
  EXPECT_EQ(p.pid_file(), "/v/velbrookd.pid");
  EXPECT_EQ(p.owner_file(), "/v/desktop-owner");
  EXPECT_EQ(p.service_program(), "/v/bin/velbrookd");
  // An empty home gives the bare names.
  const Paths bare{"", "velbrook"};
  EXPECT_EQ(bare.config_file(), "config.json");
  EXPECT_EQ(bare.host_key_file(), "keys/host.json");
  EXPECT_EQ(temp_name("/v", 42, 18446744073709551615ull), "/v/.tmp-42-18446744073709551615");
  EXPECT_EQ(temp_name(".", 7, 0), "./.tmp-7-0");
  EXPECT_EQ(damaged_name("/v/settings.json"), "/v/settings.json.damaged");
}

TEST(Paths, EnsureDirsMakesPrivateFoldersInOrder) {
  TempDir dir;
  const Paths p{dir / "a/home", "velbrook"};
  FaultyFiles files;
  ASSERT_TRUE(p.ensure_dirs(files));
  for (const Path& d : {p.home, p.keys_dir(), p.hooks_dir(), p.logs_dir()}) {
    EXPECT_EQ(mode_of(d), 0700u) << d;
  }
  EXPECT_TRUE(p.ensure_dirs());  // existing folders are fine
}

TEST(Paths, EnsureDirsStopsAtTheFirstFailure) {
  TempDir dir;
  const Paths p{dir / "home", "velbrook"};
  FaultyFiles files;
  files.fail(FileOp::mkdir, 3, EACCES);  // home, keys, then hooks fails
  auto r = p.ensure_dirs(files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::permission_denied);
  EXPECT_EQ(names_in(p.home), std::vector<std::string>{"keys"});
}

TEST(WriteAtomic, WritesExactBytesWithTheModeAndReplacesWhole) {
  TempDir dir;
  const mode_t old = ::umask(022);
  const std::string bytes("{\n  \"a\": 1\n}\0tail", 16);
  ASSERT_TRUE(write_atomic(dir / "f.json", bytes, 0600));
  EXPECT_EQ(slurp(dir / "f.json"), bytes);
  EXPECT_EQ(mode_of(dir / "f.json"), 0600u);
  ASSERT_TRUE(write_atomic(dir / "f.json", "short", 0644));
  EXPECT_EQ(slurp(dir / "f.json"), "short");
  EXPECT_EQ(mode_of(dir / "f.json"), 0644u);
  ::umask(077);
  ASSERT_TRUE(write_atomic(dir / "unit.service", "x", 0644));
  EXPECT_EQ(mode_of(dir / "unit.service"), 0644u);  // the umask does not take bits away
  ::umask(old);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f.json", "unit.service"}));
}

TEST(WriteAtomic, MissingFolderFailsAndMakesNothing) {
  TempDir dir;
  auto r = write_atomic(dir / "none/f.json", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteAtomic, RelativePathWritesInTheWorkingFolder) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = write_atomic("plain.json", "x", 0600);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r);
  EXPECT_EQ(slurp(dir / "plain.json"), "x");
}

TEST(WriteAtomic, AnyFailureKeepsTheOldFileAndLeavesNoTemporary) {
  struct Case {
    FileOp op;
    int err;
  };
  const Case cases[] = {
      {FileOp::create, EACCES}, {FileOp::write, ENOSPC}, {FileOp::sync, EIO},
      {FileOp::close, EIO},     {FileOp::rename, EBUSY},
  };
  for (const auto& c : cases) {
    TempDir dir;
    spit(dir / "f.json", "old");
    FaultyFiles files;
    files.fail(c.op, 1, c.err);
    auto r = write_atomic(dir / "f.json", "new content", 0600, files);
    ASSERT_FALSE(r) << static_cast<int>(c.op);
    EXPECT_EQ(r.error().value(), c.err);
    EXPECT_EQ(slurp(dir / "f.json"), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.json"}) << static_cast<int>(c.op);
  }
}

TEST(WriteAtomic, TemporaryIsBesideTheTargetAndNamedForThisProcess) {
  TempDir dir;
  // Stop right before the rename to see the temporary file.
  FaultyFiles files;
  files.fail(FileOp::remove, 1, EPERM);  // the clean-up fails, so it stays
  files.fail(FileOp::rename, 1, EBUSY);
  ASSERT_FALSE(write_atomic(dir / "f.json", "x", 0600, files));
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  const std::string prefix = ".tmp-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(names[0].substr(0, prefix.size()), prefix);
  const std::string r = names[0].substr(prefix.size());
  EXPECT_FALSE(r.empty());
  EXPECT_EQ(r.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_TRUE(r == "0" || r[0] != '0');
}

TEST(Quarantine, MovesAsideAndReports) {
  TempDir dir;
  spit(dir / "settings.json", "{bad");
  spit(dir / "settings.json.damaged", "older");
  std::FILE* err = std::tmpfile();
  quarantine_damaged(dir / "settings.json", "expected value at line 1 column 2", "nothing is set",
                     platform::system_files(), err);
  EXPECT_EQ(slurp(dir / "settings.json.damaged"), "{bad");
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  std::rewind(err);
  char buf[1024] = {};
  const auto n = std::fread(buf, 1, sizeof buf, err);
  std::fclose(err);
  const std::string p = (dir / "settings.json").string();
  EXPECT_EQ(std::string(buf, n), p + " is damaged: expected value at line 1 column 2; nothing is set (kept as " + p + ".damaged)\n");
}

TEST(Quarantine, FailedMoveShortensTheMessage) {
  TempDir dir;
  std::FILE* err = std::tmpfile();
  quarantine_damaged(dir / "missing.json", "bad", "the default is used", platform::system_files(), err);
  std::rewind(err);
  char buf[1024] = {};
  const auto n = std::fread(buf, 1, sizeof buf, err);
  std::fclose(err);
  EXPECT_EQ(std::string(buf, n), (dir / "missing.json").string() + " is damaged: bad; the default is used\n");
}

}  // namespace
}  // namespace velbrook::service
