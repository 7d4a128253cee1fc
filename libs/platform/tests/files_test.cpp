/*
 * Tests the real file calls in temporary folders, then FaultyFiles on top of them. A default
 * FaultyFiles works on the real disk, so system_files() can check what it did or did not leave
 * there.
 */
#include "velbrook/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace velbrook::platform {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(Files, CreateNewHasExactModeWhateverTheUmask) {
  TempDir dir;
  // This umask would cut 0644 down to 0600, so the mode is right only if create_new sets it again.
  // The umask belongs to the whole process and is put back before an assertion can leave the test.
  const mode_t old = ::umask(077);
  auto fd = system_files().create_new(dir / "f", 0644);
  ::umask(old);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(system_files().write(*fd, "abc"));
  ASSERT_TRUE(system_files().close(*fd));
  EXPECT_EQ(system_files().stat(dir / "f")->mode, 0644u);
  EXPECT_EQ(slurp(dir / "f"), "abc");
  // Never over an existing file.
  auto again = system_files().create_new(dir / "f", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
}

TEST(Files, RenameNoReplaceKeepsTheTarget) {
  TempDir dir;
  spit(dir / "a", "new");
  spit(dir / "b", "old");
  auto r = system_files().rename_noreplace(dir / "a", dir / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::file_exists);
  EXPECT_EQ(slurp(dir / "b"), "old");
  ASSERT_TRUE(system_files().rename_noreplace(dir / "a", dir / "c"));
  EXPECT_EQ(slurp(dir / "c"), "new");
  // Plain rename, in contrast, replaces b.
  ASSERT_TRUE(system_files().rename(dir / "c", dir / "b"));
  EXPECT_EQ(slurp(dir / "b"), "new");
}

TEST(Files, MakeDirsMakesParentsAndAcceptsExistingFolders) {
  TempDir dir;
  ASSERT_TRUE(system_files().make_dirs(dir / "a/b/c", 0700));
  // Parents made on the way get the same mode as the last folder.
  EXPECT_EQ(system_files().stat(dir / "a/b")->mode, 0700u);
  EXPECT_EQ(system_files().stat(dir / "a/b/c")->type, FileInfo::Type::dir);
  EXPECT_TRUE(system_files().make_dirs(dir / "a/b/c", 0700));
  spit(dir / "file", "x");
  EXPECT_FALSE(system_files().make_dirs(dir / "file", 0700));
  // Here the file is met as a parent, one step up the recursion.
  EXPECT_FALSE(system_files().make_dirs(dir / "file/sub", 0700));
  EXPECT_TRUE(system_files().make_dirs("", 0700));
}

TEST(Files, ReadListRemove) {
  TempDir dir;
  // The length is given because the literal would otherwise end at its NUL; read must return such
  // bytes unchanged.
  spit(dir / "b", std::string("x\0y", 3));
  spit(dir / "a", "");
  EXPECT_EQ(*system_files().read(dir / "b"), std::string("x\0y", 3));
  // b was made first, so this order shows the sorting.
  EXPECT_EQ(*system_files().list(dir.path()), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(system_files().remove(dir / "a"));
  EXPECT_EQ(system_files().read(dir / "a").error(), std::errc::no_such_file_or_directory);
  ASSERT_TRUE(system_files().make_dir(dir / "d", 0700));
  // A folder goes through the rmdir fallback of remove.
  ASSERT_TRUE(system_files().remove(dir / "d"));
  EXPECT_FALSE(system_files().exists(dir / "d"));
}

TEST(FaultyFiles, FailsExactlyTheNthCallOfAKind) {
  TempDir dir;
  FaultyFiles files;
  files.fail(FileOp::mkdir, 2, EACCES);
  ASSERT_TRUE(files.make_dir(dir / "one", 0700));
  auto second = files.make_dir(dir / "two", 0700);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::permission_denied);
  EXPECT_FALSE(system_files().exists(dir / "two"));  // nothing was made
  EXPECT_TRUE(files.make_dir(dir / "three", 0700));
  // The call that failed is counted as well.
  EXPECT_EQ(files.calls(FileOp::mkdir), 3);
  EXPECT_EQ(files.calls(FileOp::write), 0);
}

TEST(FaultyFiles, FailedCloseStillReleasesTheDescriptor) {
  TempDir dir;
  FaultyFiles files;
  files.fail(FileOp::close, 1, EIO);
  auto fd = files.create_new(dir / "f", 0600);
  ASSERT_TRUE(fd);
  EXPECT_FALSE(files.close(*fd));
  EXPECT_EQ(::fcntl(*fd, F_GETFD), -1);  // the descriptor is gone
}

}  // namespace
}  // namespace velbrook::platform
