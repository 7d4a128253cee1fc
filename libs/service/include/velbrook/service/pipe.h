// The service pipe: its Windows name, derived from the path of attach.sock,
// and the open of the pipe, which here is a Unix stream socket at that path.
//
// Busy rule: when the service's listen queue is full the open waits
// Timings::busy_sleep and tries again, up to Timings::busy_tries busy
// answers, then makes one last try. A missing socket or one nobody listens
// on fails at once (the service is not running).
#pragma once

#include <sys/un.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string>

#include "velbrook/result.h"
#include "velbrook/service/error.h"
#include "velbrook/service/paths.h"
#include "velbrook/service/timings.h"

namespace velbrook::service {

// 16 lowercase hex digits of the 64-bit FNV-1a hash of the path's text,
// made valid UTF-8 and lowercased by the full Unicode mapping.
std::string pipe_hash(const Path& socket_path);
// "\\.\pipe\velbrook-" followed by pipe_hash.
std::string pipe_name(const Path& socket_path);

// An owned socket descriptor.
class PipeHandle {
 public:
  PipeHandle() = default;
  explicit PipeHandle(int fd) : fd_(fd) {}
  PipeHandle(PipeHandle&& o) noexcept : fd_(o.release()) {}
  PipeHandle& operator=(PipeHandle&& o) noexcept;
  PipeHandle(const PipeHandle&) = delete;
  PipeHandle& operator=(const PipeHandle&) = delete;
  ~PipeHandle();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The socket address of a path, or an error when the path does not fit
// (the error names the path: such a home can never have a service pipe).
Result<sockaddr_un, Error> socket_address(const Path& socket_path);

// Opens the service pipe, blocking for at most about
// busy_tries * busy_sleep. The handle is in blocking mode.
Result<PipeHandle, Error> connect_pipe(const Path& socket_path, const Timings& t = {});

// The same on an Asio executor; the pauses are timers.
boost::asio::awaitable<Result<boost::asio::local::stream_protocol::socket, Error>>
connect_pipe_async(Path socket_path, Timings t = {});

}  // namespace velbrook::service
