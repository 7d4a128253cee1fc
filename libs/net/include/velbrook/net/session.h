// A secure session and the handles through which the program uses it.
//
// Session::start takes a base carrier over which a Noise handshake has just
// finished, the resulting channel and this end's side (0 initiator, 1
// responder), spawns the session's task and answers the Session at once.
// The task alone owns the multiplexer, the channel and the ways; handles
// send it SessionCommands and wait on one-shot replies.
//
//   auto session = Session::start(ex, std::move(carrier), std::move(channel), 0);
//   auto stream = co_await session.open(greeting);        // SessionStream
//   co_await stream->write(bytes);                        // paced by the peer's grants
//   while (auto ev = co_await stream->recv()) { ... stream->consumed(n); }
//
// Lifetime: the Session, every SessionStream and every StreamWriter keep the
// session alive; when the last of them is gone it ends with "session
// dropped". An Opener, and the sender behind Session::command, do not.
// Every end has one reason, which each live stream receives as its Reset.
#pragma once

#include <velbrook/mux.h>
#include <velbrook/net/carrier.h>
#include <velbrook/net/route.h>
#include <velbrook/net/ways.h>
#include <velbrook/noise.h>
#include <velbrook/result.h>
#include <velbrook/rt/channel.h>
#include <velbrook/rt/clock.h>
#include <velbrook/rt/notify.h>
#include <velbrook/rt/oneshot.h>
#include <velbrook/rt/watch.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velbrook::net {

// The reason of a session ended by Session::end, by revocation, by the
// last handle going, and the reset reason of a stream the peer opened while
// the session was closing.
inline constexpr std::string_view kEndedHere = "ended here";
inline constexpr std::string_view kAccessRevoked = "access revoked";
inline constexpr std::string_view kSessionDropped = "session dropped";
inline constexpr std::string_view kSessionClosing = "session closing";

struct SessionError {
  enum class Kind : std::uint8_t { StreamClosed, ConnectionLost, Other };
  Kind kind = Kind::Other;
  std::string other;  // Other only: shown unchanged

  static SessionError stream_closed() { return {Kind::StreamClosed, {}}; }
  static SessionError connection_lost() { return {Kind::ConnectionLost, {}}; }
  static SessionError from_text(std::string t) { return {Kind::Other, std::move(t)}; }
  // "stream closed", "connection lost", or the carried text.
  std::string text() const;
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

struct StreamData {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const StreamData&, const StreamData&) = default;
};
struct StreamClosed {
  friend bool operator==(const StreamClosed&, const StreamClosed&) = default;
};
struct StreamReset {
  std::string reason;
  friend bool operator==(const StreamReset&, const StreamReset&) = default;
};
using StreamEvent = std::variant<StreamData, StreamClosed, StreamReset>;

struct SessionCommand;

// A sender of commands that counts as a handle: it keeps the session alive.
// Every send, and its release, wakes the session's task.
class CommandSender {
 public:
  CommandSender() = default;
  CommandSender(rt::UnboundedSender<SessionCommand> tx, rt::Notify wake);
  CommandSender(const CommandSender& o);
  CommandSender(CommandSender&& o) noexcept;
  CommandSender& operator=(CommandSender o) noexcept;
  ~CommandSender();

  // False when the session no longer takes commands.
  bool send(SessionCommand c);
  explicit operator bool() const noexcept { return static_cast<bool>(tx_); }

 private:
  friend class WeakCommandSender;
  rt::UnboundedSender<SessionCommand> tx_;
  rt::Notify wake_;
};

// A sender that does not keep the session alive.
class WeakCommandSender {
 public:
  WeakCommandSender() = default;
  explicit WeakCommandSender(const CommandSender& s);
  // A strong sender while any handle of the session lives.
  std::optional<CommandSender> upgrade() const;

 private:
  rt::WeakUnboundedSender<SessionCommand> weak_;
  std::optional<rt::Notify> wake_;
};

class StreamWriter;

// One multiplexed stream. Owned by one user at a time; dropping it closes
// the stream.
class SessionStream {
 public:
  SessionStream() = default;
  SessionStream(CommandSender commands, rt::Receiver<StreamEvent> events,
                rt::WatchReceiver<Progress> progress, std::uint32_t id);
  SessionStream(SessionStream&& o) noexcept;
  SessionStream& operator=(SessionStream&& o) noexcept;
  SessionStream(const SessionStream&) = delete;
  SessionStream& operator=(const SessionStream&) = delete;
  ~SessionStream();

  // The next event, or none once the session has let the stream go.
  Awaitable<std::optional<StreamEvent>> recv();
  // Answers once the multiplexer has taken the data: at once while the
  // window has room, else when the peer's grants have made room.
  Awaitable<Result<void, SessionError>> write(std::vector<std::uint8_t> data);
  // Reports n received bytes as used, so their window goes back to the peer.
  void consumed(std::uint64_t n);
  void close();
  void reset(std::string_view reason);
  StreamWriter writer() const;

  std::uint32_t id() const { return id_; }
  bool closed() const { return closed_; }
  rt::WatchReceiver<Progress>& progress() { return progress_; }

 private:
  void take(SessionStream&& o) noexcept;
  CommandSender commands_;
  rt::Receiver<StreamEvent> events_;
  rt::WatchReceiver<Progress> progress_;
  std::uint32_t id_ = 0;
  bool closed_ = false;
};

// The send-only half of a stream; dropping it sends nothing.
class StreamWriter {
 public:
  StreamWriter() = default;
  StreamWriter(CommandSender commands, rt::WatchReceiver<Progress> progress, std::uint32_t id)
      : commands_(std::move(commands)), progress_(std::move(progress)), id_(id) {}
  Awaitable<Result<void, SessionError>> write(std::vector<std::uint8_t> data);
  std::uint32_t id() const { return id_; }
  rt::WatchReceiver<Progress>& progress() { return progress_; }

 private:
  CommandSender commands_;
  rt::WatchReceiver<Progress> progress_;
  std::uint32_t id_ = 0;
};

// The answer to an Open: the stream, or the error.
struct OpenReply {
  std::optional<SessionStream> stream;
  SessionError error;
};

namespace cmd {
struct Open {
  std::vector<std::uint8_t> first;
  rt::OneshotSender<OpenReply> reply;
};
struct Write {
  std::uint32_t id;
  std::vector<std::uint8_t> data;
  rt::OneshotSender<Result<void, SessionError>> reply;
};
struct Consumed {
  std::uint32_t id;
  std::uint64_t count;
};
struct Close {
  std::uint32_t id;
};
struct Reset {
  std::uint32_t id;
  std::string reason;
};
struct AddDirect {
  DirectParts parts;
};
struct DropDirect {};
struct End {};
}  // namespace cmd

struct SessionCommand {
  std::variant<cmd::Open, cmd::Write, cmd::Consumed, cmd::Close, cmd::Reset, cmd::AddDirect,
               cmd::DropDirect, cmd::End>
      v;
};

// A stream the peer opened, with its first message (its greeting).
struct Accepted {
  SessionStream stream;
  std::vector<std::uint8_t> first;
};

// Can only open streams of one session, and never keeps it alive.
class Opener {
 public:
  Opener() = default;
  explicit Opener(WeakCommandSender weak) : weak_(std::move(weak)) {}
  Awaitable<Result<SessionStream, SessionError>> open(std::vector<std::uint8_t> first) const;
  const WeakCommandSender& weak() const { return weak_; }

 private:
  WeakCommandSender weak_;
};

struct SessionOptions {
  WaysTimings timings{};
  rt::Clock* clock = nullptr;  // none: the real monotonic clock
};

class Session {
 public:
  Session() = default;
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  // Spawns the session's task on ex and answers at once.
  static Session start(rt::Executor ex, Carrier base, noise::Channel channel, std::uint8_t side,
                       SessionOptions options = {});

  Awaitable<Result<SessionStream, SessionError>> open(std::vector<std::uint8_t> first);
  // The next stream the peer opened, or none once the session has ended.
  Awaitable<std::optional<Accepted>> accept();
  // Ends the session with "ended here".
  void end();
  // Ends it at once with "access revoked": nothing more is sent.
  void revoke();
  // Sends through a weak sender; dropped silently when no handle is left.
  static void command(const WeakCommandSender& weak, SessionCommand c);

  WeakCommandSender weak() const { return WeakCommandSender(commands_); }
  Opener opener() const { return Opener(weak()); }
  rt::WatchReceiver<Route>& route() { return route_; }
  explicit operator bool() const noexcept { return static_cast<bool>(commands_); }

  struct Revoke {
    std::atomic<bool> fired{false};
    rt::Notify wake;
  };

 private:
  std::shared_ptr<Revoke> revoke_;
  CommandSender commands_;
  rt::Receiver<Accepted> incoming_;
  rt::WatchReceiver<Route> route_;
};

}  // namespace velbrook::net
