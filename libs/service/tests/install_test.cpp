// Copying the service programs, the log's last line, configuration
// backups, the ownership rules and the update advice.
#include "velbrook/service/install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "file_checks.h"

namespace velbrook::service {
namespace {

using platform::FaultyFiles;
using platform::FileOp;
using testing::mode_of;
using testing::names_in;
using testing::slurp;
using testing::spit;
using testing::TempDir;

const std::string d_name = service_program_name;
const std::string a_name = desktop_program_name;

ino_t inode_of(const Path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

class CopyPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(source_);
    spit(source_ / d_name, "new service");
    spit(source_ / a_name, "new app");
  }
  void place(const std::string& name, const std::string& bytes, mode_t mode = 0755) {
    std::filesystem::create_directories(target_);
    spit(target_ / name, bytes);
    ::chmod((target_ / name).c_str(), mode);
  }
  // Everything in the target folder but the two programs.
  std::vector<std::string> others() {
    std::vector<std::string> out;
    for (const auto& n : names_in(target_)) {
      if (n != d_name && n != a_name) out.push_back(n);
    }
    return out;
  }
  TempDir dir_;
  Path source_ = dir_ / "app";
  Path target_ = dir_ / "home" / "bin";
};

TEST_F(CopyPrograms, FirstInstallPlacesBothExecutable) {
  FaultyFiles files;
  auto r = copy_programs(source_, target_, files);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(*r);
  for (const auto& [name, bytes] : {std::pair{d_name, "new service"}, std::pair{a_name, "new app"}}) {
    EXPECT_EQ(slurp(target_ / name), bytes);
    EXPECT_EQ(mode_of(target_ / name), 0755u) << name;
  }
  EXPECT_EQ(files.calls(FileOp::rename), 2);  // nothing was moved aside
  EXPECT_TRUE(others().empty());
}

TEST_F(CopyPrograms, OnlyWhatDiffersIsReplaced) {
  place(d_name, "new service");
  place(a_name, "new app");
  FaultyFiles same;
  auto r = copy_programs(source_, target_, same);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(same.calls(FileOp::rename), 0);

  place(a_name, "old app");
  const ino_t service_inode = inode_of(target_ / d_name);
  FaultyFiles one;
  r = copy_programs(source_, target_, one);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(one.calls(FileOp::rename), 2);  // moved aside, then the staged one in
  EXPECT_EQ(inode_of(target_ / d_name), service_inode);
  EXPECT_EQ(slurp(target_ / a_name), "new app");
  EXPECT_TRUE(others().empty());  // the old copy is deleted

  // The same bytes without the execute bits cannot be started: replaced.
  ::chmod((target_ / d_name).c_str(), 0644);
  r = copy_programs(source_, target_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(mode_of(target_ / d_name), 0755u);
}

TEST_F(CopyPrograms, MissingSourceProgramStagesNothing) {
  place(d_name, "old service");
  std::filesystem::remove(source_ / a_name);
  auto r = copy_programs(source_, target_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, a_name + " cannot be taken from the app: No such file or directory");
  EXPECT_EQ(slurp(target_ / d_name), "old service");
  EXPECT_TRUE(others().empty());  // the staged service program is gone again
  EXPECT_FALSE(std::filesystem::exists(target_ / a_name));
}

TEST_F(CopyPrograms, FailedStagingLeavesTheTargetAsItWas) {
  for (FileOp op : {FileOp::create, FileOp::write, FileOp::sync, FileOp::close}) {
    place(d_name, "old service");
    place(a_name, "old app");
    FaultyFiles files;
    files.fail(op, 2, EIO);  // the second program's staging
    auto r = copy_programs(source_, target_, files);
    ASSERT_FALSE(r) << static_cast<int>(op);
    EXPECT_EQ(r.error().cause, std::errc::io_error);
    EXPECT_EQ(slurp(target_ / d_name), "old service");
    EXPECT_EQ(slurp(target_ / a_name), "old app");
    EXPECT_TRUE(others().empty()) << static_cast<int>(op);
  }
}

TEST_F(CopyPrograms, FailedRenameRollsBack) {
  // Both there: the first is replaced, then the second's staged copy
  // cannot be renamed in (the fourth rename).
  place(d_name, "old service");
  place(a_name, "old app");
  FaultyFiles files;
  files.fail(FileOp::rename, 4, EACCES);
  auto r = copy_programs(source_, target_, files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, std::errc::permission_denied);
  EXPECT_EQ(slurp(target_ / d_name), "old service");
  EXPECT_EQ(slurp(target_ / a_name), "old app");
  EXPECT_TRUE(others().empty());

  // The second had no old copy: it is deleted again.
  std::filesystem::remove(target_ / a_name);
  FaultyFiles second;
  second.fail(FileOp::rename, 3, EACCES);
  r = copy_programs(source_, target_, second);
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(target_ / d_name), "old service");
  EXPECT_FALSE(std::filesystem::exists(target_ / a_name));
  EXPECT_TRUE(others().empty());
}

TEST_F(CopyPrograms, RollBackThatCannotRenameBackStops) {
  place(d_name, "old service");
  place(a_name, "old app");
  FaultyFiles files;
  files.fail(FileOp::rename, 4, EACCES);  // the second staged copy
  files.fail(FileOp::rename, 5, EBUSY);   // moving the second's old copy back
  auto r = copy_programs(source_, target_, files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, std::errc::device_or_resource_busy);
  // The app program is left under its old-copy name.
  bool old_copy = false;
  for (const auto& n : others()) old_copy |= n.rfind(a_name + ".old-", 0) == 0;
  EXPECT_TRUE(old_copy);
}

TEST(Install, NamesOfStagedAndOldCopies) {
  EXPECT_EQ(staged_name("/h/bin", "velbrookd"), Path("/h/bin/.velbrookd.new"));
  EXPECT_EQ(old_copy_name("/h/bin/velbrookd", 42, 1700000000123456789ull),
            Path("/h/bin/velbrookd.old-42-1700000000123456789"));
  EXPECT_EQ(backup_name(1700, 1), "config.json.before-1700");
  EXPECT_EQ(backup_name(1700, 3), "config.json.before-1700-3");
  EXPECT_EQ(advice_text(UpdateAdvice::now), "now");
  EXPECT_EQ(advice_text(UpdateAdvice::ask), "ask");
  EXPECT_EQ(advice_text(UpdateAdvice::leave), "leave");
}

TEST(LastLogLine, Table) {
  TempDir dir;
  const Path log = dir / "velbrookd.log";
  const std::string before = "old line\n";
  struct Case {
    const char* what;
    std::string added;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"two lines", "first\n  second  \n", "second"},
      {"no final line end", "first\nsecond", "second"},
      {"carriage returns", "first\r\nsecond\r\n", "second"},
      {"only blank lines", "\n   \n\t\n", std::nullopt},
      {"nothing new", "", std::nullopt},
      {"not UTF-8", "bad \xff byte\n\n", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    spit(log, before + c.added);
    EXPECT_EQ(last_log_line(log, before.size()), c.want) << c.what;
  }
  spit(log, "short\n");
  EXPECT_EQ(last_log_line(log, 100), std::nullopt);  // offset beyond a shortened log
  EXPECT_EQ(last_log_line(dir / "none.log", 0), std::nullopt);
  // Only the last 64 KiB are read.
  spit(log, "far back\n" + std::string(65536, '\n'));
  EXPECT_EQ(last_log_line(log, 0), std::nullopt);
  spit(log, "far back\n" + std::string(65535 - 9, '\n') + "x\n");
  EXPECT_EQ(last_log_line(log, 0), "x");
}

TEST(BackupConfig, FirstFreeName) {
  TempDir dir;
  const Paths paths{dir / "home", "velbrook"};
  ASSERT_TRUE(paths.ensure_dirs());
  auto missing = backup_config(paths, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), EnableProblem::copy("No such file or directory (os error 2)"));

  spit(paths.config_file(), "{\"relay\":1}");
  ASSERT_TRUE(backup_config(paths, 5));
  EXPECT_EQ(slurp(paths.home / "config.json.before-5"), "{\"relay\":1}");
  EXPECT_EQ(mode_of(paths.home / "config.json.before-5"), 0600u);
  spit(paths.home / "config.json.before-5-2", "taken");
  ASSERT_TRUE(backup_config(paths, 5));
  EXPECT_EQ(slurp(paths.home / "config.json.before-5-3"), "{\"relay\":1}");
  EXPECT_EQ(slurp(paths.home / "config.json.before-5-2"), "taken");
}

TEST(CompareVersions, Table) {
  auto known = [](const char* v) { return LocalState::known(Local{v}); };
  struct Case {
    bool ours;
    LocalState state;
    UpdateAdvice want;
  };
  const Case cases[] = {
      {true, LocalState::no_answer(), UpdateAdvice::leave},
      {true, LocalState::older(), UpdateAdvice::ask},
      {false, LocalState::older(), UpdateAdvice::ask},
      {true, known("0.1.3"), UpdateAdvice::now},
      {false, known("0.1.3"), UpdateAdvice::ask},
      {true, known("0.1.4"), UpdateAdvice::leave},
      {true, known(" +0.1.4\n"), UpdateAdvice::leave},
      {true, known("0.2"), UpdateAdvice::leave},
      {true, known("0.1"), UpdateAdvice::now},
      {false, known("0.1"), UpdateAdvice::ask},
      {true, known("0.1.4.1"), UpdateAdvice::leave},
      {true, known("0.0.99999"), UpdateAdvice::now},
      {true, known("0.1.x"), UpdateAdvice::leave},
      {true, known(""), UpdateAdvice::leave},
      {true, known("0..1"), UpdateAdvice::leave},
      {true, known("0.1.4294967296"), UpdateAdvice::leave},
      {true, known("-0.1"), UpdateAdvice::leave},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.ours, "0.1.4", c.state), c.want) << c.state.local.version << " " << c.ours;
  }
  EXPECT_EQ(compare_versions(true, "0.1.x", known("0.0.1")), UpdateAdvice::leave);  // shipped unreadable
  EXPECT_EQ(shipped_version, "0.1.4");
}

TEST(Ownership, PathRules) {
  struct Case {
    std::string a, b;
    bool owner, same;
  };
  const Case cases[] = {
      {"/opt/vb/velbrook", "/opt/vb/velbrook", true, true},
      {"/opt/vb/velbrook\n", "/opt/vb/velbrook", false, false},
      // File names are case-sensitive here: another case is another file.
      {"/opt/VB/velbrook", "/opt/vb/velbrook", false, false},
      {"/opt//vb/velbrook", "/opt/vb/velbrook", false, true},
      {"/opt/vb/velbrook/", "/opt/vb/velbrook", false, true},
      {"opt/vb/velbrook", "/opt/vb/velbrook", false, false},
      {"/opt\\vb/velbrook", "/opt/vb/velbrook", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owner_names(c.a, c.b), c.owner) << c.a;
    EXPECT_EQ(same_program(c.a, c.b), c.same) << c.a;
  }
}

}  // namespace
}  // namespace velbrook::service
