/*
 * Adapts one relay socket to the message source and sink that a session uses. A reader task pushes
 * what it reads into a shared queue and wakes the session, which drains the queue through
 * try_next. An optional watcher task ends the source once the local address has gone. The sink
 * only queues messages in start_send and writes them on the socket's strand when flushed or
 * closed. Queue, flags and sink state sit behind shared pointers because the tasks hold them too.
 */
#include "velbrook/relay/carrier.h"

#include <velbrook/rt/notify.h>
#include <velbrook/rt/task.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <cerrno>
#include <deque>
#include <mutex>

namespace velbrook::relay {

using net::Message;
using net::SourceEnd;
using net::SourceFailure;
using net::SourceItem;

// True means the address has gone from this machine: the bind must fail with exactly
// EADDRNOTAVAIL. A failed open or another bind error counts as still present. Port 0 lets the
// system choose a free port, so a busy port can't affect the answer.
bool socket_probe(const asio::ip::address& local) {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(local.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (ec) return false;
  s.bind({local, 0}, ec);
  return ec.value() == EADDRNOTAVAIL && ec.category() == boost::system::system_category();
}

bool watched_address(const std::optional<asio::ip::address>& local) {
  if (!local) return false;
  if (local->is_v4()) return local->to_v4().to_bytes()[0] != 127;
  auto v6 = local->to_v6();
  if (v6.is_v4_mapped()) return v6.to_bytes()[12] != 127;
  return !(v6.is_loopback() || v6.is_link_local());
}

namespace {

// Items the source reads ahead of the session.
constexpr std::size_t kReadAhead = 16;
// Bytes the sink may hold before `ready` writes them out.
constexpr std::size_t kSinkThreshold = 256 * 1024;

struct Shared {
  std::mutex mutex;
  std::deque<SourceItem> items;
  bool done = false;  // the reader has given its last item
  rt::Notify room;
};

// Once the last item is in, later ones are dropped, so nothing can follow the end or the failure.
// The wake comes after the lock is released, so the woken side doesn't run into a mutex still held
// here.
void push(Shared& q, net::WakerCell& waker, SourceItem item, bool last = false) {
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.done) return;
    q.items.push_back(std::move(item));
    if (last) q.done = true;
  }
  waker.wake();
}

Awaitable<void> reader(std::shared_ptr<RelaySocket> sock, std::shared_ptr<Shared> q,
                       std::shared_ptr<net::WakerCell> waker, net::EndFlag end_flag) {
  // A ping or pong reaches the session as an empty message. These pushes skip the kReadAhead
  // check, so the queue can grow past 16. Unhook removes the handler however the coroutine ends.
  sock->on_control([q, waker](Control) { push(*q, *waker, Message{}); });
  struct Unhook {
    RelaySocket& s;
    ~Unhook() { s.on_control(nullptr); }
  } unhook{*sock};
  for (;;) {
    // The next frame isn't read until the queue has room, which slows the peer instead of filling
    // memory. The size is tested again after each wait, and the lock is dropped before waiting.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (q->items.size() < kReadAhead) break;
      }
      co_await q->room.wait();
    }
    WsEvent ev = co_await sock->read();
    switch (ev.kind) {
      case WsEvent::Kind::Binary: push(*q, *waker, std::move(ev.bytes)); break;
      // The content of a text frame is discarded; only an empty message is passed on.
      case WsEvent::Kind::Text: push(*q, *waker, Message{}); break;
      case WsEvent::Kind::Close:
        // Stored before the push, so whoever takes the SourceEnd already finds the flag set.
        if (ev.code == 1008) end_flag->store(1);
        push(*q, *waker, SourceEnd{}, true);
        co_return;
      case WsEvent::Kind::End: push(*q, *waker, SourceEnd{}, true); co_return;
      case WsEvent::Kind::Error:
        push(*q, *waker, SourceFailure{std::move(ev.text)}, true);
        co_return;
    }
  }
}

struct WatchState {
  std::atomic<bool> fired{false};
};

Awaitable<void> watcher(AddressWatch w, std::shared_ptr<WatchState> st,
                        std::shared_ptr<net::WakerCell> waker, net::EndFlag end_flag) {
  rt::Clock& clock = w.clock ? *w.clock : rt::steady_clock();
  int gone = 0;
  for (;;) {
    co_await clock.sleep(w.period);
    // Two misses in a row are needed: gone, present, gone leaves the count at 1 and the watch goes
    // on.
    gone = w.probe(*w.local) ? gone + 1 : 0;
    if (gone >= 2) {
      end_flag->store(1);
      st->fired.store(true);
      waker->wake();
      co_return;
    }
  }
}

class RelaySource final : public net::MessageSource {
 public:
  RelaySource(std::shared_ptr<RelaySocket> sock, net::EndFlag end_flag,
              std::optional<AddressWatch> watch) {
    // Taken first, because sock is moved into the reader on the next line.
    rt::Executor ex = sock->executor();
    reader_ = rt::spawn(ex, reader(std::move(sock), q_, waker_cell(), end_flag));
    if (watch && watched_address(watch->local)) {
      watch_ = std::make_shared<WatchState>();
      watcher_ = rt::spawn(ex, watcher(std::move(*watch), watch_, waker_cell(), end_flag));
    }
  }

  std::optional<SourceItem> try_next() override {
    if (ended_) return SourceItem{SourceEnd{}};
    // The watcher's signal goes ahead of the queue, so items still waiting there are not
    // delivered.
    if (watch_ && watch_->fired.load()) {
      finish();
      return SourceItem{SourceEnd{}};
    }
    std::optional<SourceItem> item;
    {
      std::lock_guard<std::mutex> lock(q_->mutex);
      if (q_->items.empty()) return std::nullopt;
      item.emplace(std::move(q_->items.front()));
      q_->items.pop_front();
    }
    // A slot is free now, so a reader held back by a full queue can go on.
    q_->room.notify_one();
    if (!std::holds_alternative<Message>(*item)) finish();
    return item;
  }

  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override {
    if (ended_ || (watch_ && watch_->fired.load())) return {0, 0};
    return {0, std::nullopt};
  }

 private:
  void finish() {
    // From here on try_next answers SourceEnd on each call without looking at the queue.
    ended_ = true;
    reader_ = {};
    watcher_ = {};
  }

  std::shared_ptr<Shared> q_ = std::make_shared<Shared>();
  std::shared_ptr<WatchState> watch_;
  rt::Task<void> reader_;
  rt::Task<void> watcher_;
  bool ended_ = false;
};

// What the sink's writes use, shared with the task that writes on the
// socket's strand, which may still unwind after the sink has gone.
struct SinkState {
  std::shared_ptr<RelaySocket> sock;
  std::deque<Message> pending;
  // Counts each message as its size plus one, so that empty messages, which are sent as pings,
  // also move the total towards the threshold.
  std::size_t pending_bytes = 0;
};

// Runs on the socket's strand.
Awaitable<Result<void, std::string>> write_out(std::shared_ptr<SinkState> st) {
  while (!st->pending.empty()) {
    Message& m = st->pending.front();
    // No co_await inside a conditional expression: g++ 12 destroys its
    // result twice.
    Result<void, std::string> r;
    if (m.empty()) {
      r = co_await st->sock->ping();
    } else {
      r = co_await st->sock->write_binary(m);
    }
    if (!r) co_return r;
    // Must come before pop_front, which destroys the message m refers to. After a failed write the
    // message stays queued and counted.
    st->pending_bytes -= m.size() + 1;
    st->pending.pop_front();
  }
  co_return Result<void, std::string>();
}

Awaitable<Result<void, std::string>> close_out(std::shared_ptr<SinkState> st) {
  // Queued messages go out before the close frame; if one fails, its error is returned and no
  // close is sent.
  auto r = co_await write_out(st);
  if (!r) co_return r;
  co_return co_await st->sock->close(1000, "");
}

// Whether the caller runs on the socket's strand (its writer task does).
bool on_strand(const rt::Executor& strand) {
  // target gives null when the executor holds another type; the answer is then false and the
  // caller goes through run_on.
  const auto* s = strand.target<asio::strand<asio::any_io_executor>>();
  return s && s->running_in_this_thread();
}

class RelaySink final : public net::MessageSink {
 public:
  explicit RelaySink(std::shared_ptr<RelaySocket> sock) : st_(std::make_shared<SinkState>()) {
    st_->sock = std::move(sock);
  }

  Awaitable<Result<void, std::string>> ready() override {
    // Up to 262144 counted bytes return at once; one more makes this call write out the whole
    // queue.
    if (st_->pending_bytes <= kSinkThreshold) co_return Result<void, std::string>();
    co_return co_await flush();
  }
  Result<void, std::string> start_send(Message message) override {
    // The size is read before the move empties the message.
    st_->pending_bytes += message.size() + 1;
    st_->pending.push_back(std::move(message));
    return {};
  }
  Awaitable<Result<void, std::string>> flush() override {
    if (st_->pending.empty()) co_return Result<void, std::string>();
    // Already on the strand, the writes run directly; otherwise run_on carries them there, since
    // the socket must be used from its strand.
    if (on_strand(st_->sock->executor())) co_return co_await write_out(st_);
    co_return co_await run_on(st_->sock->executor(), write_out(st_));
  }
  Awaitable<Result<void, std::string>> close() override {
    if (on_strand(st_->sock->executor())) co_return co_await close_out(st_);
    co_return co_await run_on(st_->sock->executor(), close_out(st_));
  }
  std::optional<rt::Executor> executor() const override { return st_->sock->executor(); }

 private:
  std::shared_ptr<SinkState> st_;
};

}  // namespace

net::Carrier relay_carrier(RelaySocket socket, std::optional<AddressWatch> watch) {
  auto sock = std::make_shared<RelaySocket>(std::move(socket));
  net::Carrier c;
  // The source gets the carrier's own end_flag, so what its tasks store can be seen by the
  // carrier's holder.
  c.source = std::make_unique<RelaySource>(sock, c.end_flag, std::move(watch));
  c.sink = std::make_unique<RelaySink>(sock);
  return c;
}

net::Session relay_session(rt::Executor ex, RelaySocket socket, noise::Channel channel,
                           RelaySessionOptions options, std::uint8_t side) {
  AddressWatch w;
  // The address and the clock are copied out before socket and options.session are moved away
  // below.
  w.local = socket.local_address();
  w.probe = std::move(options.probe);
  w.period = options.probe_period;
  w.clock = options.session.clock;
  auto carrier = relay_carrier(std::move(socket), std::move(w));
  return net::Session::start(std::move(ex), std::move(carrier), std::move(channel), side,
                             std::move(options.session));
}

}  // namespace velbrook::relay
