// Carriers: channels of whole messages that a session runs over, and the
// length framing that turns any byte pipe into one.
//
// A Carrier is a message source, a message sink and an end flag. The
// session's task takes items from the source without waiting (try_next) and
// is woken through the Notify it hands the source; the sink belongs to the
// carrier's writer task, which awaits it. The framed carrier reads with one
// reader task of its own, so a wait that is dropped never loses bytes.
//
// Framing, per message: a big-endian u32 length (at most MAX_MESSAGE), then
// that many bytes. A pipe that ends between messages, or inside a length,
// ends the source cleanly; one that ends inside a payload is "early eof".
//
//   auto carrier = net::framed_carrier(std::move(socket));
//   auto session = net::Session::start(ex, std::move(carrier), std::move(channel), 0);
//
// Readers and writers are Asio async byte streams (async_read_some /
// async_write_some): sockets, rt::DuplexStream, the halves of a QUIC stream.
#pragma once

#include <velbrook/result.h>
#include <velbrook/rt/asio.h>
#include <velbrook/rt/channel.h>
#include <velbrook/rt/notify.h>
#include <velbrook/rt/task.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velbrook::net {

namespace asio = rt::asio;
using rt::Awaitable;

// The largest payload of one framed message, written or read.
inline constexpr std::size_t MAX_MESSAGE = 71680;
// Unwritten bytes the framed sink may hold before `ready` writes them out.
inline constexpr std::size_t SINK_THRESHOLD = 286720;

using Message = std::vector<std::uint8_t>;

struct SourceFailure {
  std::string text;
  friend bool operator==(const SourceFailure&, const SourceFailure&) = default;
};
struct SourceEnd {
  friend bool operator==(const SourceEnd&, const SourceEnd&) = default;
};
// What a source gives: a message, one failure text, or the end. After a
// failure or the end a source gives only the end.
using SourceItem = std::variant<Message, SourceFailure, SourceEnd>;

// "message of N bytes is over the limit"
std::string over_limit_text(std::size_t n);
// The text of a byte pipe's failure, as it is shown.
std::string pipe_error_text(const rt::ErrorCode& ec);

// Whom a source wakes when an item may be ready; shared with the tasks
// that fill the source, so a wake after the source is gone reaches no one.
struct WakerCell {
  std::mutex mutex;
  rt::Notify notify;
  void wake() {
    std::lock_guard<std::mutex> lock(mutex);
    notify.notify_one();
  }
};

class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // The next item if one is ready; none while nothing is (the waker is
  // notified when that may have changed). Never waits.
  virtual std::optional<SourceItem> try_next() = 0;
  // An estimate of the items left: (lower bound, upper bound or none).
  virtual std::pair<std::size_t, std::optional<std::size_t>> size_hint() const {
    return {0, std::nullopt};
  }

  // Who to wake when an item may be ready. A source starts with a waker of
  // its own, which `next` uses; a session hands every source its own.
  void set_waker(rt::Notify waker);
  // Waits for the next item, on the current waker.
  Awaitable<SourceItem> next();

 protected:
  // For implementations: hand this to whatever fills the source.
  const std::shared_ptr<WakerCell>& waker_cell() const { return waker_; }

 private:
  std::shared_ptr<WakerCell> waker_ = std::make_shared<WakerCell>();
};

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Whether a message may be started now; may write out buffered bytes first.
  virtual Awaitable<Result<void, std::string>> ready() = 0;
  // Takes one message; writes nothing yet.
  virtual Result<void, std::string> start_send(Message message) = 0;
  // Writes out everything buffered and flushes the pipe.
  virtual Awaitable<Result<void, std::string>> flush() = 0;
  // For the framed sinks the same as flush: the pipe itself is closed when
  // the sink is released.
  virtual Awaitable<Result<void, std::string>> close() = 0;
  // Where the sink's writes run, when they must run on an executor of their
  // own: its writer task is spawned there, so that flushing needs no hop.
  virtual std::optional<rt::Executor> executor() const { return std::nullopt; }
};

// Set non-zero by a carrier whose far end closed it in a way that must end
// the whole session even where another carrier could take over.
using EndFlag = std::shared_ptr<std::atomic<std::uint64_t>>;

struct Carrier {
  std::unique_ptr<MessageSource> source;
  std::unique_ptr<MessageSink> sink;
  EndFlag end_flag = std::make_shared<std::atomic<std::uint64_t>>(0);
};

namespace detail {

inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline bool is_eof(const rt::ErrorCode& ec) { return ec == asio::error::eof; }

// Both halves of one full-duplex stream (a socket, a duplex pipe end): each
// half is an async stream of its own over the shared object, which closes
// when both halves are gone.
template <class Stream>
class SharedHalf {
 public:
  using executor_type = typename Stream::executor_type;
  explicit SharedHalf(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  executor_type get_executor() { return s_->get_executor(); }
  template <class B, class T>
  auto async_read_some(const B& b, T&& t) {
    return s_->async_read_some(b, std::forward<T>(t));
  }
  template <class B, class T>
  auto async_write_some(const B& b, T&& t) {
    return s_->async_write_some(b, std::forward<T>(t));
  }

 private:
  std::shared_ptr<Stream> s_;
};

}  // namespace detail

// Reads one framed message: the message, the end (the pipe ended cleanly
// before a whole length), or a failure text. Reads exactly what the frame
// holds and nothing beyond it.
template <class Reader>
Awaitable<SourceItem> read_frame(Reader& reader) {
  std::uint8_t len[4];
  auto [ec, n] = co_await asio::async_read(reader, asio::buffer(len),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (detail::is_eof(ec)) co_return SourceEnd{};
    co_return SourceFailure{pipe_error_text(ec)};
  }
  std::uint32_t length = detail::be32(len);
  if (length > MAX_MESSAGE) co_return SourceFailure{over_limit_text(length)};
  Message m(length);
  if (length > 0) {
    auto [ec2, n2] = co_await asio::async_read(reader, asio::buffer(m),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return SourceFailure{detail::is_eof(ec2) ? "early eof" : pipe_error_text(ec2)};
  }
  co_return m;
}

// Writes one framed message in one buffer, all of it; nothing is flushed.
template <class Writer>
Awaitable<Result<void, std::string>> write_frame(Writer& writer,
                                                 std::span<const std::uint8_t> message) {
  if (message.size() > MAX_MESSAGE) co_return fail(over_limit_text(message.size()));
  std::vector<std::uint8_t> buf(4 + message.size());
  detail::put_be32(buf.data(), static_cast<std::uint32_t>(message.size()));
  std::copy(message.begin(), message.end(), buf.begin() + 4);
  std::size_t done = 0;
  while (done < buf.size()) {
    auto [ec, n] = co_await writer.async_write_some(
        asio::buffer(buf.data() + done, buf.size() - done), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::interrupted) continue;
    if (ec) co_return fail(pipe_error_text(ec));
    if (n == 0) co_return fail(std::string("write zero"));
    done += n;
  }
  co_return Result<void, std::string>();
}

namespace detail {

// Items a framed source reads ahead of its consumer.
inline constexpr std::size_t kReadAhead = 16;
inline constexpr std::size_t kReadChunk = 16 * 1024;

// The source's shared side: what the reader task has read, and whom to wake.
struct FrameQueue {
  std::mutex mutex;
  std::deque<SourceItem> items;
  bool done = false;  // the reader has given its last item
  rt::Notify room;    // the consumer took an item
};

// The one task that reads the pipe: buffered reads, whole messages out.
template <class Reader>
Awaitable<void> frame_reader(Reader reader, std::shared_ptr<FrameQueue> q,
                             std::shared_ptr<WakerCell> waker) {
  auto wake = [&waker] { waker->wake(); };
  std::vector<std::uint8_t> buf(kReadChunk);
  std::size_t have = 0;  // bytes in buf[0, have)
  auto push = [&](SourceItem item) {
    {
      std::lock_guard<std::mutex> lock(q->mutex);
      q->items.push_back(std::move(item));
    }
    wake();
  };
  auto finish = [&](SourceItem item) {
    {
      std::lock_guard<std::mutex> lock(q->mutex);
      q->items.push_back(std::move(item));
      q->done = true;
    }
    wake();
  };
  for (;;) {
    // Hand out every whole message in the buffer.
    std::size_t at = 0;
    for (;;) {
      if (have - at < 4) break;
      std::uint32_t length = be32(buf.data() + at);
      if (length > MAX_MESSAGE) {
        finish(SourceFailure{over_limit_text(length)});
        co_return;
      }
      if (have - at - 4 < length) {
        // A large message goes straight into its own buffer.
        if (length > buf.size() / 2) {
          Message m(length);
          std::size_t got = have - at - 4;
          std::copy(buf.begin() + at + 4, buf.begin() + have, m.begin());
          auto [ec, n] = co_await asio::async_read(
              reader, asio::buffer(m.data() + got, length - got),
              asio::as_tuple(asio::use_awaitable));
          if (ec) {
            finish(SourceFailure{is_eof(ec) ? "early eof" : pipe_error_text(ec)});
            co_return;
          }
          at = have;
          push(std::move(m));
        }
        break;
      }
      push(Message(buf.begin() + at + 4, buf.begin() + at + 4 + length));
      at += 4 + length;
    }
    if (at > 0) {
      std::copy(buf.begin() + at, buf.begin() + have, buf.begin());
      have -= at;
    }
    // Read ahead only so far.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (q->items.size() < kReadAhead) break;
      }
      co_await q->room.wait();
    }
    auto [ec, n] = co_await reader.async_read_some(
        asio::buffer(buf.data() + have, buf.size() - have), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::interrupted) continue;
    if (ec) {
      if (is_eof(ec)) {
        if (have >= 4) finish(SourceFailure{"early eof"});
        else finish(SourceEnd{});
      } else {
        finish(SourceFailure{pipe_error_text(ec)});
      }
      co_return;
    }
    have += n;
  }
}

class FrameSourceBase : public MessageSource {
 public:
  std::optional<SourceItem> try_next() override;

 protected:
  std::shared_ptr<FrameQueue> q_ = std::make_shared<FrameQueue>();
  rt::Task<void> reader_;  // aborted when the source goes
  bool ended_ = false;
};

template <class Reader>
class FrameSource final : public FrameSourceBase {
 public:
  explicit FrameSource(Reader reader) {
    rt::Executor ex = reader.get_executor();
    reader_ = rt::spawn(ex, frame_reader(std::move(reader), q_, waker_cell()));
  }
};

// Buffers framed messages and writes them out in as few writes as the pipe
// allows; the buffer's storage is kept between write-outs.
class FrameSinkBase : public MessageSink {
 public:
  Result<void, std::string> start_send(Message message) override;
  std::size_t unwritten() const { return buf_.size() - written_; }
  std::size_t capacity() const { return buf_.capacity(); }

 protected:
  std::vector<std::uint8_t> buf_;
  std::size_t written_ = 0;
};

template <class Writer>
class FrameSink final : public FrameSinkBase {
 public:
  explicit FrameSink(Writer writer) : writer_(std::move(writer)) {}
  Awaitable<Result<void, std::string>> ready() override {
    if (unwritten() <= SINK_THRESHOLD) co_return Result<void, std::string>();
    co_return co_await write_out();
  }
  Awaitable<Result<void, std::string>> flush() override { co_return co_await write_out(); }
  Awaitable<Result<void, std::string>> close() override { co_return co_await write_out(); }

 private:
  Awaitable<Result<void, std::string>> write_out() {
    while (written_ < buf_.size()) {
      auto [ec, n] = co_await writer_.async_write_some(
          asio::buffer(buf_.data() + written_, buf_.size() - written_),
          asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::interrupted) continue;
      if (ec) co_return fail(pipe_error_text(ec));
      if (n == 0) co_return fail(std::string("the other side stopped reading"));
      written_ += n;
    }
    buf_.clear();
    written_ = 0;
    co_return Result<void, std::string>();
  }
  Writer writer_;
};

}  // namespace detail

// A carrier over a byte reader and a byte writer.
template <class Reader, class Writer>
Carrier framed_carrier(Reader reader, Writer writer) {
  Carrier c;
  c.source = std::make_unique<detail::FrameSource<Reader>>(std::move(reader));
  c.sink = std::make_unique<detail::FrameSink<Writer>>(std::move(writer));
  return c;
}

// A carrier over one full-duplex stream (a socket, a duplex pipe end); the
// stream closes when both the source and the sink are gone.
template <class Stream>
Carrier framed_carrier(Stream stream) {
  auto shared = std::make_shared<Stream>(std::move(stream));
  return framed_carrier(detail::SharedHalf<Stream>(shared), detail::SharedHalf<Stream>(shared));
}

}  // namespace velbrook::net
