// File operations behind one interface, so that tests can make any call of
// a given kind fail (FaultyFiles) and check what a caller leaves behind.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velbrook/result.h"

namespace velbrook::platform {

using Path = std::filesystem::path;
template <class T>
using IoResult = Result<T, std::error_code>;

enum class FileOp : std::uint8_t {
  read,              // read a whole file
  create,            // create a new file (never an existing one)
  write,             // write all bytes to an open file
  sync,              // flush an open file to the disk
  close,             // close an open file
  rename,            // rename, replacing the target
  rename_noreplace,  // rename, failing when the target exists
  remove,            // delete a file (or an empty folder)
  mkdir,             // make one folder
  chmod,             // set permission bits
  list,              // names in a folder
  stat,              // what is at a path
};
inline constexpr std::size_t file_op_count = 12;

struct FileInfo {
  enum class Type { file, dir, other };
  Type type = Type::other;
  std::uint64_t size = 0;
  mode_t mode = 0;  // permission bits only
};

class Files {
 public:
  virtual ~Files() = default;

  virtual IoResult<std::string> read(const Path& path) = 0;
  // Opens a new file for writing with exactly the given permission bits
  // (whatever the umask); fails when anything exists at the path.
  virtual IoResult<int> create_new(const Path& path, mode_t mode) = 0;
  virtual IoResult<void> write(int fd, std::string_view bytes) = 0;
  virtual IoResult<void> sync(int fd) = 0;
  virtual IoResult<void> close(int fd) = 0;
  virtual IoResult<void> rename(const Path& from, const Path& to) = 0;
  virtual IoResult<void> rename_noreplace(const Path& from, const Path& to) = 0;
  virtual IoResult<void> remove(const Path& path) = 0;
  // One folder; an existing one is the EEXIST error.
  virtual IoResult<void> make_dir(const Path& path, mode_t mode) = 0;
  virtual IoResult<void> chmod(const Path& path, mode_t mode) = 0;
  virtual IoResult<std::vector<std::string>> list(const Path& dir) = 0;
  // Follows symbolic links.
  virtual IoResult<FileInfo> stat(const Path& path) = 0;

  // The folder with every missing parent, each made with `mode`; an
  // existing folder is no error, an existing file is.
  IoResult<void> make_dirs(const Path& path, mode_t mode);
  bool exists(const Path& path) { return stat(path).has_value(); }
};

// The real file system.
Files& system_files();

// Passes every call to another Files, except that the Nth call (counting
// from 1) of a chosen kind fails with a chosen errno.
class FaultyFiles final : public Files {
 public:
  explicit FaultyFiles(Files& inner = system_files()) : inner_(inner) {}

  // Fails the nth call of `op` from now on (counted over the object's life).
  void fail(FileOp op, int nth, int err);
  int calls(FileOp op) const { return calls_[static_cast<std::size_t>(op)]; }

  IoResult<std::string> read(const Path& path) override;
  IoResult<int> create_new(const Path& path, mode_t mode) override;
  IoResult<void> write(int fd, std::string_view bytes) override;
  IoResult<void> sync(int fd) override;
  IoResult<void> close(int fd) override;
  IoResult<void> rename(const Path& from, const Path& to) override;
  IoResult<void> rename_noreplace(const Path& from, const Path& to) override;
  IoResult<void> remove(const Path& path) override;
  IoResult<void> make_dir(const Path& path, mode_t mode) override;
  IoResult<void> chmod(const Path& path, mode_t mode) override;
  IoResult<std::vector<std::string>> list(const Path& dir) override;
  IoResult<FileInfo> stat(const Path& path) override;

 private:
  struct Fault {
    FileOp op;
    int nth;
    int err;
  };
  // Counts the call and answers the errno to fail it with, or 0.
  int check(FileOp op);

  Files& inner_;
  std::array<int, file_op_count> calls_{};
  std::vector<Fault> faults_;
};

std::error_code errno_code(int err);

}  // namespace velbrook::platform
