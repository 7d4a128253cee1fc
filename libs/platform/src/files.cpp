/*
 * Implements the Files interface twice: SystemFiles makes the Linux calls and turns errno into an
 * error_code, while FaultyFiles counts the calls of each operation and either returns a planned
 * error or forwards to inner_. make_dirs sits in the base class on top of the virtual stat and
 * make_dir, so planned faults reach it too. A descriptor from create_new belongs to the caller,
 * who hands it to write and sync and finally to close.
 */
#include "velbrook/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velbrook::platform {

std::error_code errno_code(int err) { return std::error_code(err, std::system_category()); }

namespace {

// Must run before any other call can change errno, which is why the error paths below take the
// code first and close afterwards.
std::error_code last_error() { return errno_code(errno); }

class SystemFiles final : public Files {
 public:
  IoResult<std::string> read(const Path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_error());
    std::string out;
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        const auto ec = last_error();
        ::close(fd);
        return fail(ec);
      }
      // Only a read of 0 bytes ends the loop. No size is asked for beforehand, so files that
      // report size 0, as many in /proc do, are still read whole.
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  IoResult<int> create_new(const Path& path, mode_t mode) override {
    // O_EXCL makes an existing name, even a symbolic link, fail with EEXIST instead of being
    // opened.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (fd < 0) return fail(last_error());
    // The umask may have taken bits away; the caller's mode is the one meant.
    if (::fchmod(fd, mode & 07777) != 0) {
      const auto ec = last_error();
      ::close(fd);
      ::unlink(path.c_str());
      return fail(ec);
    }
    return fd;
  }

  IoResult<void> write(int fd, std::string_view bytes) override {
    // write may take only part of the bytes: if 4 of 10 are taken, the next round sends the other
    // 6. Empty input succeeds without a call.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  IoResult<void> sync(int fd) override {
    if (::fsync(fd) != 0) return fail(last_error());
    return {};
  }

  IoResult<void> close(int fd) override {
    // EINTR counts as closed, since Linux has released the descriptor by then; a second close
    // could hit a number that another thread has just been given.
    if (::close(fd) != 0 && errno != EINTR) return fail(last_error());
    return {};
  }

  IoResult<void> rename(const Path& from, const Path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_error());
    return {};
  }

  IoResult<void> rename_noreplace(const Path& from, const Path& to) override {
    // The kernel checks for the target and renames in one step. A separate check before a plain
    // rename would leave a gap in which another program's new file could be overwritten.
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) != 0) {
      return fail(last_error());
    }
    return {};
  }

  IoResult<void> remove(const Path& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    // unlink refuses folders with one of these codes, so rmdir gets a try; it takes only empty
    // folders. If it fails as well, its errno is the one returned.
    if (errno == EISDIR || errno == EPERM) {
      if (::rmdir(path.c_str()) == 0) return {};
    }
    return fail(last_error());
  }

  IoResult<void> make_dir(const Path& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode & 07777) != 0) return fail(last_error());
    return {};
  }

  IoResult<void> chmod(const Path& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode & 07777) != 0) return fail(last_error());
    return {};
  }

  IoResult<std::vector<std::string>> list(const Path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail(last_error());
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before the loop and saved before closedir can change it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return fail(errno_code(err));
    // The system lists names in no fixed order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  IoResult<FileInfo> stat(const Path& path) override {
    struct stat st {};
    // stat follows symbolic links: a link to a folder is reported as dir, and a dangling link is
    // an error.
    if (::stat(path.c_str(), &st) != 0) return fail(last_error());
    FileInfo info;
    info.type = S_ISREG(st.st_mode)   ? FileInfo::Type::file
                : S_ISDIR(st.st_mode) ? FileInfo::Type::dir
                                      : FileInfo::Type::other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mode = st.st_mode & 07777;
    return info;
  }
};

}  // namespace

// Climbs until it meets an existing folder, then makes the missing ones on the way back: for a/b/c
// with only a present, it makes a/b and then a/b/c. Something other than a folder in the way gives
// EEXIST.
IoResult<void> Files::make_dirs(const Path& path, mode_t mode) {
  if (path.empty()) return {};
  if (auto info = stat(path)) {
    if (info->type == FileInfo::Type::dir) return {};
    return fail(errno_code(EEXIST));
  }
  const Path parent = path.parent_path();
  // The root is its own parent, so without the second test a failed stat of it would recurse
  // without end.
  if (!parent.empty() && parent != path) {
    if (auto r = make_dirs(parent, mode); !r) return r;
  }
  if (auto r = make_dir(path, mode); !r) {
    // Someone else may have made it in the meantime.
    if (r.error() == std::errc::file_exists) {
      if (auto info = stat(path); info && info->type == FileInfo::Type::dir) return {};
    }
    return r;
  }
  return {};
}

Files& system_files() {
  static SystemFiles files;
  return files;
}

void FaultyFiles::fail(FileOp op, int nth, int err) { faults_.push_back({op, nth, err}); }

int FaultyFiles::check(FileOp op) {
  // Counting starts at 1 and includes calls that fail: a fault planned for call 2 lets calls 1 and
  // 3 through.
  const int n = ++calls_[static_cast<std::size_t>(op)];
  for (const auto& f : faults_) {
    if (f.op == op && f.nth == n) return f.err;
  }
  return 0;
}

// Returns from the method that uses it, so inner_ is not reached on a planned fault. The name is
// fully qualified because FaultyFiles has a member called fail that would be found first.
#define VELBROOK_FAULT(op)                                  \
  if (const int err_ = check(op)) {                         \
    return ::velbrook::fail(errno_code(err_));              \
  }

IoResult<std::string> FaultyFiles::read(const Path& path) {
  VELBROOK_FAULT(FileOp::read);
  return inner_.read(path);
}
IoResult<int> FaultyFiles::create_new(const Path& path, mode_t mode) {
  VELBROOK_FAULT(FileOp::create);
  return inner_.create_new(path, mode);
}
IoResult<void> FaultyFiles::write(int fd, std::string_view bytes) {
  VELBROOK_FAULT(FileOp::write);
  return inner_.write(fd, bytes);
}
IoResult<void> FaultyFiles::sync(int fd) {
  VELBROOK_FAULT(FileOp::sync);
  return inner_.sync(fd);
}
IoResult<void> FaultyFiles::close(int fd) {
  // A failed close still releases the descriptor, as close(2) does.
  if (const int err = check(FileOp::close)) {
    (void)inner_.close(fd);
    return ::velbrook::fail(errno_code(err));
  }
  return inner_.close(fd);
}
IoResult<void> FaultyFiles::rename(const Path& from, const Path& to) {
  VELBROOK_FAULT(FileOp::rename);
  return inner_.rename(from, to);
}
IoResult<void> FaultyFiles::rename_noreplace(const Path& from, const Path& to) {
  VELBROOK_FAULT(FileOp::rename_noreplace);
  return inner_.rename_noreplace(from, to);
}
IoResult<void> FaultyFiles::remove(const Path& path) {
  VELBROOK_FAULT(FileOp::remove);
  return inner_.remove(path);
}
IoResult<void> FaultyFiles::make_dir(const Path& path, mode_t mode) {
  VELBROOK_FAULT(FileOp::mkdir);
  return inner_.make_dir(path, mode);
}
IoResult<void> FaultyFiles::chmod(const Path& path, mode_t mode) {
  VELBROOK_FAULT(FileOp::chmod);
  return inner_.chmod(path, mode);
}
IoResult<std::vector<std::string>> FaultyFiles::list(const Path& dir) {
  VELBROOK_FAULT(FileOp::list);
  return inner_.list(dir);
}
IoResult<FileInfo> FaultyFiles::stat(const Path& path) {
  VELBROOK_FAULT(FileOp::stat);
  return inner_.stat(path);
}

#undef VELBROOK_FAULT

}  // namespace velbrook::platform
