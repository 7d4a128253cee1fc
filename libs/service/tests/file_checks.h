// Checks shared by the tests of the service's files.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "velbrook/platform/files.h"

namespace velbrook::testing {

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  auto names = platform::system_files().list(dir);
  return names ? *names : std::vector<std::string>{};
}

inline bool has_temporary(const std::filesystem::path& dir) {
  for (const auto& n : names_in(dir)) {
    if (n.rfind(".tmp-", 0) == 0) return true;
  }
  return false;
}

// Makes each step of an atomic write fail in turn (create, write, flush,
// close, and the rename given) and checks that `write` reports it, that
// `target` keeps its old bytes and that no temporary file is left.
template <class Write>
void expect_failed_writes_keep_the_old_file(const std::filesystem::path& target, Write&& write,
                                            platform::FileOp rename = platform::FileOp::rename) {
  using platform::FileOp;
  const std::string old = "the old bytes";
  for (FileOp op : {FileOp::create, FileOp::write, FileOp::sync, FileOp::close, rename}) {
    spit(target, old);
    platform::FaultyFiles faulty;
    faulty.fail(op, 1, EIO);
    EXPECT_FALSE(write(faulty)) << "failing op " << static_cast<int>(op);
    EXPECT_EQ(slurp(target), old) << "failing op " << static_cast<int>(op);
    EXPECT_FALSE(has_temporary(target.parent_path())) << "failing op " << static_cast<int>(op);
  }
}

}  // namespace velbrook::testing
