/*
 * Carries bytes between two stream ends through two rings: end `e` writes into `dir[e]` and reads
 * from `dir[1 - e]`. Closing an end therefore finishes one direction and abandons the other. The
 * ring helpers take no lock themselves, while the stream methods change the shared state under its
 * mutex.
 */
#include <velbrook/rt/duplex.h>

#include <algorithm>
#include <cstring>

namespace velbrook::rt {

namespace detail {

// Copies in up to two pieces. With cap 8, head 6, size 1 and 4 bytes accepted, tail is 7: one byte
// goes to slot 7 and three to slots 0 to 2.
std::size_t PipeDirection::put(const unsigned char* p, std::size_t n) {
  n = std::min(n, room());
  const std::size_t cap = ring.size();
  std::size_t tail = (head + size) % cap;
  std::size_t first = std::min(n, cap - tail);
  std::memcpy(ring.data() + tail, p, first);
  std::memcpy(ring.data(), p + first, n - first);
  size += n;
  return n;
}

std::size_t PipeDirection::take(unsigned char* p, std::size_t n) {
  n = std::min(n, size);
  const std::size_t cap = ring.size();
  std::size_t first = std::min(n, cap - head);
  std::memcpy(p, ring.data() + head, first);
  std::memcpy(p + first, ring.data(), n - first);
  head = (head + n) % cap;
  size -= n;
  return n;
}

DuplexState::DuplexState(std::size_t capacity) {
  // At least one byte, since `put` and `take` compute modulo the ring size.
  for (auto& d : dir) d.ring.resize(capacity == 0 ? 1 : capacity);
}

bool take_fault(DuplexState& st, int end, ErrorCode& ec) {
  auto& f = st.fault[end];
  // Zero means no fault is set. A countdown of 3 lets two calls pass, fails the third and then
  // stays at zero, so it fires once.
  if (f.countdown == 0) return false;
  if (--f.countdown != 0) return false;
  ec = f.error;
  return true;
}

}  // namespace detail

DuplexStream& DuplexStream::operator=(DuplexStream&& o) noexcept {
  if (this != &o) {
    close();
    st_ = std::move(o.st_);
    end_ = o.end_;
    ex_ = std::move(o.ex_);
  }
  return *this;
}

void DuplexStream::shutdown_write() {
  if (!st_) return;
  std::lock_guard<std::mutex> lock(st_->mutex);
  auto& out = st_->dir[end_];
  // Bytes already written stay in the ring for the peer.
  out.writer_done = true;
  out.readers.wake_all();
  out.writers.wake_all();
}

void DuplexStream::close() {
  if (!st_) return;
  {
    std::lock_guard<std::mutex> lock(st_->mutex);
    auto& out = st_->dir[end_];
    out.writer_done = true;
    out.readers.wake_all();
    out.writers.wake_all();
    auto& in = st_->dir[1 - end_];
    in.reader_gone = true;
    in.size = 0;
    in.writers.wake_all();
    in.readers.wake_all();
  }
  // Done after the lock is released, because this may destroy the state together with its mutex.
  st_.reset();
}

void DuplexStream::fail_nth_operation(std::uint64_t n, ErrorCode ec) {
  if (!st_) return;
  std::lock_guard<std::mutex> lock(st_->mutex);
  st_->fault[end_] = detail::PipeFault{n, ec};
}

std::pair<DuplexStream, DuplexStream> duplex(Executor ex, std::size_t capacity) {
  auto st = std::make_shared<detail::DuplexState>(capacity);
  return {DuplexStream(st, 0, ex), DuplexStream(st, 1, ex)};
}

}  // namespace velbrook::rt
