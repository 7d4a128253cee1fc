#include "velbrook/service/pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "velbrook/platform/files.h"
#include "velbrook/platform/text.h"

namespace velbrook::service {

std::string pipe_hash(const Path& socket_path) {
  const std::string text = platform::lowercase_full(socket_path.string());
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : text) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[h & 0xF];
    h >>= 4;
  }
  return out;
}

std::string pipe_name(const Path& socket_path) {
  return "\\\\.\\pipe\\velbrook-" + pipe_hash(socket_path);
}

PipeHandle& PipeHandle::operator=(PipeHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

PipeHandle::~PipeHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<sockaddr_un, Error> socket_address(const Path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket_path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path || p.find('\0') != std::string::npos) {
    return fail(Error("the service pipe path " + platform::lossy_utf8(p) + " is too long (" +
                          std::to_string(p.size()) + " bytes, at most " +
                          std::to_string(sizeof addr.sun_path - 1) + ")",
                      platform::errno_code(ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

namespace detail {

Result<int, int> attempt(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  while (true) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EINTR) break;
  }
  const int err = errno;
  ::close(fd);
  return fail(err);
}

bool busy(const Result<int, int>& r) { return !r && (r.error() == EAGAIN || r.error() == EWOULDBLOCK); }

Error io_error(int err) { return Error::io(platform::errno_code(err)); }

}  // namespace detail

using detail::attempt;
using detail::busy;
using detail::io_error;

Result<PipeHandle, Error> connect_pipe(const Path& socket_path, const Timings& t) {
  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());
  auto r = attempt(*addr);
  int busy_answers = 0;
  while (busy(r) && busy_answers < t.busy_tries) {
    std::this_thread::sleep_for(t.busy_sleep);
    ++busy_answers;
    r = attempt(*addr);
  }
  if (!r) return fail(io_error(r.error()));
  PipeHandle h(*r);
  ::fcntl(h.get(), F_SETFL, ::fcntl(h.get(), F_GETFL) & ~O_NONBLOCK);
  return h;
}

}  // namespace velbrook::service
