/*
 * Runs a session as one detached task that owns the cipher, the stream multiplexer and the network
 * paths, so none of them needs a lock. Handles such as Session and SessionStream hold a command
 * sender: they queue a command, wake the task and, where a result matters, wait on a oneshot.
 * Incoming messages are decrypted, split by the multiplexer and passed to per-stream channels;
 * whatever it wants to send is encrypted and given to the paths. The task ends when the handles
 * are gone, on end() or revoke(), or when the connection fails.
 */
#include "velbrook/net/session.h"

#include <velbrook/net/watches.h>
#include <velbrook/rt/task.h>
#include <velbrook/rt/time.h>

#include <deque>
#include <random>
#include <unordered_map>

namespace velbrook::net {

std::string SessionError::text() const {
  switch (kind) {
    case Kind::StreamClosed: return "stream closed";
    case Kind::ConnectionLost: return "connection lost";
    case Kind::Other: return other;
  }
  return other;
}

// ---- command senders ----

CommandSender::CommandSender(rt::UnboundedSender<SessionCommand> tx, rt::Notify wake)
    : tx_(std::move(tx)), wake_(std::move(wake)) {}
CommandSender::CommandSender(const CommandSender& o) : tx_(o.tx_), wake_(o.wake_) {}
CommandSender::CommandSender(CommandSender&& o) noexcept
    : tx_(std::move(o.tx_)), wake_(std::move(o.wake_)) {
  // Emptied explicitly, so that the destructor of the moved-from sender returns early and does not
  // wake the task.
  o.tx_ = {};
}
// Taking the argument by value serves both copy and move. The old sender leaves with o, whose
// destructor wakes the task if it held one.
CommandSender& CommandSender::operator=(CommandSender o) noexcept {
  std::swap(tx_, o.tx_);
  std::swap(wake_, o.wake_);
  return *this;
}
CommandSender::~CommandSender() {
  if (!tx_) return;
  // Released before the wake-up; in the other order the task could look while this handle still
  // counts and then go back to sleep.
  tx_ = {};
  // The task looks again: this may have been the last handle.
  wake_.notify_one();
}

bool CommandSender::send(SessionCommand c) {
  if (!tx_) return false;
  if (!tx_.send(std::move(c))) return false;
  wake_.notify_one();
  return true;
}

// Holding a weak sender does not keep the session running. Made from an empty sender it has no
// wake, and upgrade() then fails.
WeakCommandSender::WeakCommandSender(const CommandSender& s) {
  if (!s.tx_) return;
  weak_ = s.tx_.downgrade();
  wake_ = s.wake_;
}

std::optional<CommandSender> WeakCommandSender::upgrade() const {
  if (!wake_) return std::nullopt;
  auto tx = weak_.upgrade();
  if (!tx) return std::nullopt;
  return CommandSender(std::move(*tx), *wake_);
}

// ---- streams ----

namespace {

// Resumes when the task has answered, not when the bytes are queued. While the stream is not
// writable the task holds the answer back, and that is what slows a fast writer down.
Awaitable<Result<void, SessionError>> write_via(CommandSender& commands, std::uint32_t id,
                                                std::vector<std::uint8_t> data) {
  auto [tx, rx] = rt::oneshot<Result<void, SessionError>>();
  if (!commands.send(SessionCommand{cmd::Write{id, std::move(data), std::move(tx)}}))
    co_return fail(SessionError::connection_lost());
  auto r = co_await rx.recv();
  // No reply means the task dropped the command together with its sender, as stop_commands() does.
  if (!r) co_return fail(SessionError::connection_lost());
  co_return std::move(*r);
}

// Takes the sender by value, so the session has a live handle for as long as the open is pending.
Awaitable<Result<SessionStream, SessionError>> open_via(CommandSender commands,
                                                        std::vector<std::uint8_t> first) {
  auto [tx, rx] = rt::oneshot<OpenReply>();
  if (!commands.send(SessionCommand{cmd::Open{std::move(first), std::move(tx)}}))
    co_return fail(SessionError::connection_lost());
  auto r = co_await rx.recv();
  if (!r) co_return fail(SessionError::connection_lost());
  if (!r->stream) co_return fail(std::move(r->error));
  co_return std::move(*r->stream);
}

}  // namespace

SessionStream::SessionStream(CommandSender commands, rt::Receiver<StreamEvent> events,
                             rt::WatchReceiver<Progress> progress, std::uint32_t id)
    : commands_(std::move(commands)),
      events_(std::move(events)),
      progress_(std::move(progress)),
      id_(id) {}

void SessionStream::take(SessionStream&& o) noexcept {
  commands_ = std::move(o.commands_);
  events_ = std::move(o.events_);
  progress_ = std::move(o.progress_);
  id_ = o.id_;
  closed_ = o.closed_;
  // Only one handle may speak for a stream. Marking the source closed keeps its destructor from
  // closing the stream that was just handed over.
  o.closed_ = true;
}
SessionStream::SessionStream(SessionStream&& o) noexcept { take(std::move(o)); }
SessionStream& SessionStream::operator=(SessionStream&& o) noexcept {
  if (this != &o) {
    // The stream held so far would otherwise be overwritten without the task hearing of it.
    close();
    take(std::move(o));
  }
  return *this;
}
SessionStream::~SessionStream() { close(); }

Awaitable<std::optional<StreamEvent>> SessionStream::recv() {
  auto ev = co_await events_.recv();
  // Whatever is not data is the stream's last event. The task has forgotten the stream by then, so
  // the destructor has no Close to send.
  if (ev && !std::holds_alternative<StreamData>(*ev)) closed_ = true;
  co_return ev;
}

Awaitable<Result<void, SessionError>> SessionStream::write(std::vector<std::uint8_t> data) {
  co_return co_await write_via(commands_, id_, std::move(data));
}

// Tells the task that the reader is done with n bytes; the multiplexer takes this as an
// acknowledgement for the stream.
void SessionStream::consumed(std::uint64_t n) {
  (void)commands_.send(SessionCommand{cmd::Consumed{id_, n}});
}

void SessionStream::close() {
  // The first of close() and reset() wins and later calls do nothing, which lets the destructor
  // call close() in every case.
  if (closed_ || !commands_) return;
  closed_ = true;
  (void)commands_.send(SessionCommand{cmd::Close{id_}});
}

void SessionStream::reset(std::string_view reason) {
  if (closed_ || !commands_) return;
  closed_ = true;
  (void)commands_.send(SessionCommand{cmd::Reset{id_, std::string(reason)}});
}

StreamWriter SessionStream::writer() const { return StreamWriter(commands_, progress_, id_); }

Awaitable<Result<void, SessionError>> StreamWriter::write(std::vector<std::uint8_t> data) {
  co_return co_await write_via(commands_, id_, std::move(data));
}

Awaitable<Result<SessionStream, SessionError>> Opener::open(
    std::vector<std::uint8_t> first) const {
  // The strong sender exists only for this call, so an Opener kept around does not hold the
  // session open.
  auto strong = weak_.upgrade();
  if (!strong) co_return fail(SessionError::connection_lost());
  co_return co_await open_via(std::move(*strong), std::move(first));
}

// ---- the task ----

namespace {

// Wakes the session's task at its next deadline. Changing the deadline is
// cheap; only a deadline that moves earlier interrupts the sleeping ticker,
// so a task that wakes for every message does not make a timer each time.
class Ticker {
 public:
  using time_point = rt::Clock::time_point;
  Ticker(rt::Executor ex, rt::Clock& clock, rt::Notify wake)
      : st_(std::make_shared<Shared>()),
        task_(rt::spawn(ex, run(st_, clock, std::move(wake)))) {}
  void set(time_point t) {
    // The session's task sets the same deadline on many turns; this returns without touching the
    // lock.
    if (t == last_) return;
    last_ = t;
    bool interrupt;
    {
      std::lock_guard<std::mutex> lock(st_->mutex);
      // Earlier than what the ticker sleeps towards, or the ticker is idle.
      interrupt = t < st_->target || st_->target == time_point::max();
      st_->target = t;
    }
    // For a later deadline the ticker is left asleep. Moved from 10 s to 30 s, it still wakes at
    // 10 s, reads the new target and sleeps on.
    if (interrupt) st_->retarget.notify_one();
  }

 private:
  struct Shared {
    std::mutex mutex;
    time_point target = time_point::max();
    rt::Notify retarget;
  };
  static Awaitable<void> run(std::shared_ptr<Shared> st, rt::Clock& clock, rt::Notify wake) {
    for (;;) {
      time_point t;
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        t = st->target;
      }
      if (t == time_point::max()) {
        co_await st->retarget.wait();
      } else if (clock.now() >= t) {
        {
          std::lock_guard<std::mutex> lock(st->mutex);
          // set() may have stored another deadline since t was read. Clearing it unchecked would
          // lose that wake-up.
          if (st->target == t) st->target = time_point::max();
        }
        wake.notify_one();
      } else {
        (void)co_await rt::race(clock.sleep_until(t), st->retarget.wait());
      }
    }
  }
  // Must stay declared above task_: members are initialised in this order, and run() is given st_
  // when the task is created.
  std::shared_ptr<Shared> st_;
  time_point last_ = time_point::max();
  rt::Task<void> task_;
};

// A write the multiplexer would not take yet. Its writer stays suspended until reply is used or
// destroyed.
struct ParkedWrite {
  std::vector<std::uint8_t> data;
  rt::OneshotSender<Result<void, SessionError>> reply;
};

struct StreamEntry {
  rt::UnboundedSender<StreamEvent> events;
  rt::WatchSender<Progress> progress;
  // Oldest first. While it is not empty, new writes to the stream have to queue behind it.
  std::deque<ParkedWrite> parked;
};

// Everything the session's task works on. run_session owns it and is the one place that drives it,
// which is why the members are used without locks.
struct State {
  State(rt::Executor ex, Carrier base, noise::Channel ch, std::uint8_t side,
        rt::WatchSender<Route> route, rt::Notify w, rt::Clock& c, WaysTimings t)
      : mux(side),
        channel(std::move(ch)),
        wake(w),
        clock(c),
        ways(std::make_unique<Ways>(ex, std::move(base), std::move(route), w, c, t)),
        ticker(ex, c, w),
        rng(std::random_device{}()) {}

  mux::Mux mux;
  noise::Channel channel;
  rt::Notify wake;
  rt::Clock& clock;
  std::unique_ptr<Ways> ways;
  Ticker ticker;
  // Weak on purpose: a strong sender in here would keep the command channel open, and the task
  // would never see that its last handle is gone.
  WeakCommandSender weak;
  rt::Receiver<SessionCommand> commands;
  rt::UnboundedSender<Accepted> incoming;
  std::shared_ptr<Session::Revoke> revoke;
  std::unordered_map<std::uint32_t, StreamEntry> streams;
  std::minstd_rand rng;

  std::optional<SessionStream> new_stream_handle(std::uint32_t id) {
    // Checked before an entry is made, so a session without handles gets no stream that nobody
    // could reach.
    auto strong = weak.upgrade();
    if (!strong) return std::nullopt;
    auto [etx, erx] = rt::unbounded_channel<StreamEvent>();
    auto [ptx, prx] = rt::watch(Progress{});
    auto& e = streams[id];
    e = StreamEntry{std::move(etx), std::move(ptx), {}};
    return SessionStream(std::move(*strong), std::move(erx), std::move(prx), id);
  }

  void forget_stream(std::uint32_t id, StreamEvent last) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    // Moved out of the map first, so the entry and its channels end with this call: the reader
    // gets the last event and then the end of the channel.
    StreamEntry e = std::move(it->second);
    streams.erase(it);
    (void)e.events.send(std::move(last));
    // Each parked writer is still waiting for an answer.
    for (auto& w : e.parked) (void)w.reply.send(fail(SessionError::stream_closed()));
  }

  void shut_streams(std::string_view reason) {
    auto all = std::move(streams);
    streams.clear();
    for (auto& [id, e] : all) {
      (void)e.events.send(StreamReset{std::string(reason)});
      for (auto& w : e.parked) (void)w.reply.send(fail(SessionError::connection_lost()));
    }
  }

  void handle_write(cmd::Write w) {
    auto it = streams.find(w.id);
    // Earlier writes are waiting, so this one joins them even if the multiplexer would accept it
    // now; otherwise its bytes would overtake theirs.
    if (it != streams.end() && !it->second.parked.empty()) {
      it->second.parked.push_back({std::move(w.data), std::move(w.reply)});
      return;
    }
    auto r = mux.send(w.id, w.data);
    if (r) {
      (void)w.reply.send({});
      return;
    }
    switch (r.error().kind) {
      case mux::ErrorKind::NotWritable:
        if (it != streams.end()) {
          // No answer is sent here, so the writer stays suspended until drain_parked() gets the
          // data through or the stream ends.
          it->second.parked.push_back({std::move(w.data), std::move(w.reply)});
          return;
        }
        (void)w.reply.send(fail(SessionError::stream_closed()));
        return;
      case mux::ErrorKind::NoSuchStream:
        (void)w.reply.send(fail(SessionError::stream_closed()));
        return;
      default:
        (void)w.reply.send(fail(SessionError::from_text(r.error().text())));
        return;
    }
  }

  void drain_parked(std::uint32_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    auto& q = it->second.parked;
    while (!q.empty()) {
      auto r = mux.send(id, q.front().data);
      // The front write stays where it is until a later Writable event. With three parked and room
      // for one, the first is answered and the other two keep their order.
      if (!r && r.error().kind == mux::ErrorKind::NotWritable) return;
      ParkedWrite w = std::move(q.front());
      q.pop_front();
      if (r) (void)w.reply.send({});
      else if (r.error().kind == mux::ErrorKind::NoSuchStream)
        (void)w.reply.send(fail(SessionError::stream_closed()));
      else (void)w.reply.send(fail(SessionError::from_text(r.error().text())));
    }
  }

  void handle_command(SessionCommand c) {
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, cmd::Open>) {
            auto id = mux.open(x.first);
            if (!id) {
              (void)x.reply.send(OpenReply{std::nullopt, SessionError::from_text(id.error().text())});
              return;
            }
            auto s = new_stream_handle(*id);
            // Happens when the caller and the other handles went away while the command was
            // queued.
            if (!s) {
              (void)x.reply.send(OpenReply{std::nullopt, SessionError::connection_lost()});
              return;
            }
            // A caller that stopped waiting gets nothing: the stream handed
            // back is dropped here, which closes it.
            (void)x.reply.send(OpenReply{std::move(*s), {}});
          } else if constexpr (std::is_same_v<T, cmd::Write>) {
            handle_write(std::move(x));
          } else if constexpr (std::is_same_v<T, cmd::Consumed>) {
            mux.ack(x.id, x.count);
          } else if constexpr (std::is_same_v<T, cmd::Close>) {
            mux.close(x.id);
            // The reader still gets a StreamClosed, although the close came from this side. A
            // reset from this side is reported the same way.
            forget_stream(x.id, StreamClosed{});
          } else if constexpr (std::is_same_v<T, cmd::Reset>) {
            mux.reset(x.id, x.reason);
            forget_stream(x.id, StreamClosed{});
          }
        },
        c.v);
  }

  // Decrypts one message, lets the multiplexer turn it into an event and passes that to the stream
  // concerned. An error from either step is returned, and run_session ends the whole session on
  // it, not just one stream.
  Result<void, std::string> handle_incoming(Message m) {
    auto plain = channel.decrypt(m);
    if (!plain) return fail(noise::to_string(plain.error()));
    auto ev = mux.receive(std::move(*plain));
    if (!ev) return fail(ev.error().text());
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, mux::Opened>) {
            auto s = new_stream_handle(e.id);
            if (!s) {
              // The multiplexer has already opened the stream, so the peer has to be told that no
              // one will serve it.
              mux.reset(e.id, kSessionClosing);
              return;
            }
            // Nobody listens: the stream is dropped, which closes it.
            (void)incoming.send(Accepted{std::move(*s), std::move(e.first).to_vector()});
          } else if constexpr (std::is_same_v<T, mux::Data>) {
            auto it = streams.find(e.id);
            // Data for a stream that was closed here may still be on its way; it is dropped.
            if (it != streams.end())
              (void)it->second.events.send(StreamData{std::move(e.bytes).to_vector()});
          } else if constexpr (std::is_same_v<T, mux::Writable>) {
            drain_parked(e.id);
          } else if constexpr (std::is_same_v<T, mux::Closed>) {
            forget_stream(e.id, StreamClosed{});
          } else if constexpr (std::is_same_v<T, mux::Reset>) {
            forget_stream(e.id, StreamReset{std::move(e.reason)});
          }
        },
        *ev);
    return {};
  }

  // Runs after each message handled, because a message can raise the grants. The path number goes
  // along so that a reader such as Pace can tell that the route has changed and start measuring
  // afresh.
  void publish_all_progress() {
    const std::uint32_t path = ways->path_generation();
    for (auto& [id, e] : streams) {
      if (const mux::Stream* st = mux.stream(id))
        publish_progress(e.progress, Progress{st->granted, st->largest_grant, path});
    }
  }

  Result<void, std::string> flush_outgoing() {
    // Noise numbers its messages by a counter, so frames are encrypted and sent in one pass, in
    // the order the multiplexer gives them.
    while (auto f = mux.poll_outgoing()) {
      auto sealed = channel.encrypt(*f);
      if (!sealed) return fail(std::string(kConnectionClosed));
      if (!ways->send(std::move(*sealed))) return fail(std::string(kConnectionClosed));
    }
    return {};
  }

  void stop_commands() {
    // Closed before draining, so that no command can slip in behind. Discarding the queued ones
    // destroys their reply senders, which releases the callers waiting in write_via() and
    // open_via().
    commands.close();
    while (commands.try_recv()) {
    }
  }

  Awaitable<void> ordinary_end(std::string reason) {
    stop_commands();
    shut_streams(reason);
    // Dropping the sender makes Session::accept() return none once the streams already queued are
    // taken.
    incoming = {};
    co_await ways->close();
  }

  void abrupt_end() {
    stop_commands();
    shut_streams(kAccessRevoked);
    incoming = {};
    // Destroys the paths on the spot, whereas ordinary_end() waits for them to close. A revoked
    // session therefore does not linger on a slow peer.
    ways.reset();
  }
};

Awaitable<void> wait_for(State& s) {
  auto deadline = s.ways->deadline();
  // A deadline already due must not be slept on; returning lets the loop poll the paths again.
  if (deadline <= s.clock.now()) co_return;
  s.ticker.set(deadline);
  co_await s.wake.wait();
}

Awaitable<void> run_session(std::unique_ptr<State> s) {
  for (;;) {
    bool did = false;
    std::optional<std::string> end;
    // One turn looks at revocation, the paths and the commands once each, from a random start, so
    // that no source is served first every time. Starting at 2 the order is commands, revocation,
    // paths.
    const unsigned start = static_cast<unsigned>(s->rng() % 3);
    for (unsigned k = 0; k < 3 && !end; ++k) {
      switch ((start + k) % 3) {
        case 0:
          if (s->revoke->fired.load()) {
            // Returns at once: nothing further is read, sent or answered after a revocation.
            s->abrupt_end();
            co_return;
          }
          break;
        case 1: {
          auto ev = s->ways->poll();
          if (auto* m = std::get_if<Message>(&ev)) {
            did = true;
            auto r = s->handle_incoming(std::move(*m));
            if (!r) {
              end = std::move(r.error());
              // Leaves only the switch; the loop over k stops because end is now set.
              break;
            }
            // Published before the flush, so writers see the new grants even if sending then
            // fails.
            s->publish_all_progress();
            if (!s->flush_outgoing()) end = std::string(kConnectionClosed);
          } else if (auto* e = std::get_if<WaysEnd>(&ev)) {
            end = std::move(e->reason);
          } else if (std::holds_alternative<WaysAgain>(ev)) {
            // The paths ask to be polled again, so the task must not go to sleep after this turn.
            did = true;
          }
          break;
        }
        default: {
          auto c = s->commands.try_recv();
          if (!c) {
            // Closed means that the last strong sender is gone, including those held by streams
            // and writers. Dropping the Session alone does not end the task while a stream is
            // still in use.
            if (c.error() == rt::TryRecvError::Closed) end = std::string(kSessionDropped);
            break;
          }
          did = true;
          auto& v = c->v;
          if (auto* add = std::get_if<cmd::AddDirect>(&v)) {
            s->ways->add_direct(std::move(add->parts));
          } else if (std::holds_alternative<cmd::DropDirect>(v)) {
            auto r = s->ways->drop_direct();
            if (!r) {
              end = std::move(r.error());
              break;
            }
          } else if (std::holds_alternative<cmd::End>(v)) {
            end = std::string(kEndedHere);
            break;
          } else {
            s->handle_command(std::move(*c));
          }
          // A command can make the multiplexer produce frames, and nothing else would send them
          // before the next message or command.
          if (!s->flush_outgoing()) end = std::string(kConnectionClosed);
          break;
        }
      }
    }
    if (end) {
      co_await s->ordinary_end(std::move(*end));
      co_return;
    }
    // Sleeps only after a turn that found nothing. One message or command is taken per turn, so
    // more may be waiting after a busy one.
    if (!did) co_await wait_for(*s);
  }
}

}  // namespace

// Builds the channels, gives one end of each to the Session and the other to the State, and starts
// the task. The clock is kept by reference, so a clock passed in options has to outlive the task,
// which can run on after the Session is gone.
Session Session::start(rt::Executor ex, Carrier base, noise::Channel channel, std::uint8_t side,
                       SessionOptions options) {
  rt::Clock& clock = options.clock ? *options.clock : rt::steady_clock();
  rt::Notify wake;
  auto [ctx, crx] = rt::unbounded_channel<SessionCommand>();
  auto [itx, irx] = rt::unbounded_channel<Accepted>();
  auto [rtx, rrx] = rt::watch(Route{});
  auto revoke = std::make_shared<Revoke>();
  // The same notifier serves commands, revocation, the paths and the ticker, so the task has a
  // single thing to wait on.
  revoke->wake = wake;

  Session s;
  s.revoke_ = revoke;
  s.commands_ = CommandSender(std::move(ctx), wake);
  s.incoming_ = std::move(irx);
  s.route_ = std::move(rrx);

  auto st = std::make_unique<State>(ex, std::move(base), std::move(channel), side, std::move(rtx),
                                    wake, clock, options.timings);
  // Needs s.commands_ to be set already, since the weak sender is derived from it.
  st->weak = WeakCommandSender(s.commands_);
  st->commands = std::move(crx);
  st->incoming = std::move(itx);
  st->revoke = std::move(revoke);
  rt::spawn_detached(ex, run_session(std::move(st)));
  return s;
}

Awaitable<Result<SessionStream, SessionError>> Session::open(std::vector<std::uint8_t> first) {
  co_return co_await open_via(commands_, std::move(first));
}

Awaitable<std::optional<Accepted>> Session::accept() { co_return co_await incoming_.recv(); }

void Session::end() { (void)commands_.send(SessionCommand{cmd::End{}}); }

void Session::revoke() {
  if (!revoke_) return;
  // Set before the wake-up, so the woken task finds it. The flag bypasses the command queue and
  // takes effect however many commands are waiting there.
  revoke_->fired.store(true);
  revoke_->wake.notify_one();
}

void Session::command(const WeakCommandSender& weak, SessionCommand c) {
  // Once the session has no handles left, the command is dropped without a report.
  auto strong = weak.upgrade();
  if (!strong) return;
  (void)strong->send(std::move(c));
}

}  // namespace velbrook::net
