// An in-memory duplex byte pipe: two ends, each direction a buffer of at
// most `capacity` bytes.
//
// Each end is an Asio async byte stream (async_read_some, async_write_some,
// get_executor), so asio::async_read / async_write and everything built on
// them work over it as over a socket. A read waits for bytes and takes what
// is there (up to its buffers); a write waits for room and puts in as much
// as fits (a partial write). When the peer end is dropped (or shuts its
// writing down) reads drain what is left and then fail with eof; writes to a
// peer that is gone fail with broken_pipe. Cancelled operations end with
// operation_aborted and move nothing.
//
// For tests, `fail_nth_operation(n, ec)` makes the n-th operation from now
// on this end (reads and writes counted together, 1 = the next) fail with ec
// without moving bytes.
//
// The ends may be used from different threads; operations complete through
// their own completion handler's executor.
//
//   auto [a, b] = rt::duplex(ex, 64 * 1024);
//   co_await asio::async_write(a, asio::buffer(msg), asio::use_awaitable);
#pragma once

#include <velbrook/rt/asio.h>
#include <velbrook/rt/detail/park.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velbrook::rt {

namespace detail {

// Bytes written by one end and read by the other.
struct PipeDirection {
  std::vector<unsigned char> ring;
  std::size_t head = 0;  // first unread byte
  std::size_t size = 0;  // unread bytes
  bool writer_done = false;  // the writing end is gone or shut down
  bool reader_gone = false;  // the reading end is gone
  WaitQueue readers;
  WaitQueue writers;

  std::size_t room() const { return ring.size() - size; }
  std::size_t put(const unsigned char* p, std::size_t n);
  std::size_t take(unsigned char* p, std::size_t n);
};

struct PipeFault {
  std::uint64_t countdown = 0;  // 0: no fault armed
  ErrorCode error;
};

struct DuplexState {
  explicit DuplexState(std::size_t capacity);
  std::mutex mutex;
  PipeDirection dir[2];  // dir[i]: written by end i, read by end 1 - i
  PipeFault fault[2];
};

// Counts one operation of `end`; true when it is the one armed to fail.
bool take_fault(DuplexState& st, int end, ErrorCode& ec);

}  // namespace detail

class DuplexStream {
 public:
  using executor_type = Executor;

  DuplexStream() = default;
  DuplexStream(DuplexStream&& o) noexcept
      : st_(std::move(o.st_)), end_(o.end_), ex_(std::move(o.ex_)) {}
  DuplexStream& operator=(DuplexStream&& o) noexcept;
  ~DuplexStream() { close(); }

  executor_type get_executor() const { return ex_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(ErrorCode, std::size_t)>(
        ReadOp<MutableBuffers>{st_, end_, buffers}, token, ex_);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(ErrorCode, std::size_t)>(
        WriteOp<ConstBuffers>{st_, end_, buffers}, token, ex_);
  }

  // The peer's reads see eof once they have taken what is buffered; this
  // end can still read.
  void shutdown_write();
  // Drops this end: as shutdown_write, and the peer's writes fail.
  void close();
  bool is_open() const noexcept { return st_ != nullptr; }

  // Makes the n-th operation from now on this end fail with ec.
  void fail_nth_operation(std::uint64_t n,
                          ErrorCode ec = asio::error::make_error_code(
                              asio::error::connection_reset));

 private:
  friend std::pair<DuplexStream, DuplexStream> duplex(Executor ex, std::size_t capacity);
  DuplexStream(std::shared_ptr<detail::DuplexState> st, int end, Executor ex)
      : st_(std::move(st)), end_(end), ex_(std::move(ex)) {}

  // One read: wait until there are bytes, eof or a fault, then take them.
  // The first step always parks (at once ready or not), so every completion
  // runs through the executor and never inside the initiating call.
  template <class Buffers>
  struct ReadOp {
    std::shared_ptr<detail::DuplexState> st;
    int end;
    Buffers buffers;
    bool started = false;
    bool faulted = false;
    ErrorCode fault;

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}) {
      if (!st) return self.complete(asio::error::bad_descriptor, 0);
      auto& d = st->dir[1 - end];
      const bool zero = asio::buffer_size(buffers) == 0;
      if (!started) {
        started = true;
        std::lock_guard<std::mutex> lock(st->mutex);
        faulted = detail::take_fault(*st, end, fault);
      } else {
        if (ec) return self.complete(ec, 0);
        if (faulted) return self.complete(fault, 0);
        // Cancelled between the wake and now: move nothing.
        if (self.get_cancellation_state().cancelled() != asio::cancellation_type::none)
          return self.complete(asio::error::operation_aborted, 0);
        if (zero) return self.complete(ErrorCode{}, 0);
        std::unique_lock<std::mutex> lock(st->mutex);
        if (d.size > 0) {
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(buffers);
               it != asio::buffer_sequence_end(buffers) && d.size > 0; ++it) {
            asio::mutable_buffer b(*it);
            n += d.take(static_cast<unsigned char*>(b.data()), b.size());
          }
          d.writers.wake_all();
          lock.unlock();
          return self.complete(ErrorCode{}, n);
        }
        if (d.writer_done) {
          lock.unlock();
          return self.complete(asio::error::eof, 0);
        }
      }
      detail::park(
          st, st->mutex, d.readers,
          [&d, f = faulted, zero] { return f || zero || d.size > 0 || d.writer_done; },
          std::move(self));
    }
  };

  // One write: wait until there is room, the reader is gone or a fault, then
  // put in as much as fits.
  template <class Buffers>
  struct WriteOp {
    std::shared_ptr<detail::DuplexState> st;
    int end;
    Buffers buffers;
    bool started = false;
    bool faulted = false;
    ErrorCode fault;

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}) {
      if (!st) return self.complete(asio::error::bad_descriptor, 0);
      auto& d = st->dir[end];
      const bool zero = asio::buffer_size(buffers) == 0;
      if (!started) {
        started = true;
        std::lock_guard<std::mutex> lock(st->mutex);
        faulted = detail::take_fault(*st, end, fault);
      } else {
        if (ec) return self.complete(ec, 0);
        if (faulted) return self.complete(fault, 0);
        // Cancelled between the wake and now: move nothing.
        if (self.get_cancellation_state().cancelled() != asio::cancellation_type::none)
          return self.complete(asio::error::operation_aborted, 0);
        std::unique_lock<std::mutex> lock(st->mutex);
        if (d.reader_gone || d.writer_done) {
          lock.unlock();
          return self.complete(asio::error::broken_pipe, 0);
        }
        if (zero) {
          lock.unlock();
          return self.complete(ErrorCode{}, 0);
        }
        if (d.room() > 0) {
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(buffers);
               it != asio::buffer_sequence_end(buffers) && d.room() > 0; ++it) {
            asio::const_buffer b(*it);
            n += d.put(static_cast<const unsigned char*>(b.data()), b.size());
          }
          d.readers.wake_all();
          lock.unlock();
          return self.complete(ErrorCode{}, n);
        }
      }
      detail::park(
          st, st->mutex, d.writers,
          [&d, f = faulted, zero] {
            return f || zero || d.room() > 0 || d.reader_gone || d.writer_done;
          },
          std::move(self));
    }
  };

  std::shared_ptr<detail::DuplexState> st_;
  int end_ = 0;
  Executor ex_;
};

// A pipe whose directions hold up to `capacity` bytes each (at least 1).
std::pair<DuplexStream, DuplexStream> duplex(Executor ex, std::size_t capacity);

}  // namespace velbrook::rt
