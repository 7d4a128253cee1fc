// The service pipe: its Windows name, derived from the path of attach.sock,
// and the open of the pipe, which here is a Unix stream socket at that path.
//
// Busy rule: when the service's listen queue is full the open waits
// Timings::busy_sleep and tries again, up to Timings::busy_tries busy
// answers, then makes one last try. A missing socket or one nobody listens
// on fails at once (the service is not running).
#pragma once

#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <system_error>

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

namespace detail {
// One non-blocking connect: the connected descriptor, or the errno.
Result<int, int> attempt(const sockaddr_un& addr);
// The errno of a full listen queue.
bool busy(const Result<int, int>& r);
Error io_error(int err);
}  // namespace detail

// The same on an Asio executor; the pauses are timers. (Defined here rather
// than in the library so that only code that uses coroutines compiles one:
// clang 14's function-type sanitizer cannot compile coroutine bodies.)
inline boost::asio::awaitable<Result<boost::asio::local::stream_protocol::socket, Error>>
connect_pipe_async(Path socket_path, Timings t = {}) {
  namespace asio = boost::asio;
  using Socket = asio::local::stream_protocol::socket;
  auto executor = co_await asio::this_coro::executor;
  auto addr = socket_address(socket_path);
  if (!addr) co_return fail(addr.error());
  // Asio's own connect would take a full queue for a connect in progress;
  // on a Unix socket it is an answer to retry, so each try is made here.
  auto r = detail::attempt(*addr);
  int busy_answers = 0;
  asio::steady_timer timer(executor);
  while (detail::busy(r) && busy_answers < t.busy_tries) {
    timer.expires_after(t.busy_sleep);
    boost::system::error_code wait_ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
    if (wait_ec) {
      co_return fail(Error(wait_ec.message(), std::error_code(wait_ec.value(), std::system_category())));
    }
    ++busy_answers;
    r = detail::attempt(*addr);
  }
  if (!r) co_return fail(detail::io_error(r.error()));
  Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), *r, ec);
  if (ec) {
    ::close(*r);
    co_return fail(Error(ec.message(), std::error_code(ec.value(), std::system_category())));
  }
  co_return std::move(socket);
}

}  // namespace velbrook::service
