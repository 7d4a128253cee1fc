// Ways: how one session's messages travel over its base carrier and, for a
// while, an added direct carrier, so that the layers above see one ordered,
// loss-free stream of messages each way.
//
// While a direct carrier is up every outgoing message takes it, numbered
// (0x00, seq u64, message) and kept in a resend queue until the peer
// acknowledges it (0x01, next expected u64, count received u64). When the
// direct carrier goes, a switch-back (0xFF, next expected, first resent) and
// the unacknowledged messages follow on the base carrier, raw; the receiver
// numbers raw base messages in arrival order and reorders by number. The
// base carrier carries an empty keepalive at once and then every keepalive
// period; silence on it for the silence period drops it.
//
// The Ways belong to one task, which polls them without waiting (`poll`),
// waits on the Notify it handed in until `deadline()`, and sends through
// `send`, which never waits either: each carrier has a writer task fed by an
// unbounded queue.
#pragma once

#include <velbrook/net/carrier.h>
#include <velbrook/net/route.h>
#include <velbrook/result.h>
#include <velbrook/rt/clock.h>
#include <velbrook/rt/watch.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>

namespace velbrook::net {

struct WaysTimings {
  std::chrono::milliseconds keepalive{20'000};     // between base keepalives
  std::chrono::milliseconds silence{60'000};       // base silence that drops it
  std::chrono::milliseconds check{100};            // direct liveness checks
  std::chrono::milliseconds writer_drain{2'000};   // per writer at an ordinary end
};

// Reorder buffer budget: message lengths plus 64 bytes each.
inline constexpr std::uint64_t MAX_REORDER_BYTES = 64ull * 1024 * 1024;
inline constexpr std::uint64_t REORDER_OVERHEAD = 64;
// Past this many unacknowledged bytes the direct carrier is dropped (its
// messages then go again on the base carrier).
inline constexpr std::uint64_t MAX_RESEND_BYTES = 64ull * 1024 * 1024;

inline constexpr std::string_view kConnectionClosed = "connection closed";
inline constexpr std::string_view kPeerStoppedResponding = "peer stopped responding";
// "protocol violation: messages out of count"
std::string out_of_count_error();

// What AddDirect hands over.
struct DirectParts {
  Carrier carrier;
  // A number that changes while the direct path is alive; must not block.
  std::function<std::uint64_t()> liveness;
  // Kept alive as long as the direct carrier, then dropped with it.
  std::shared_ptr<void> holder;
  std::chrono::milliseconds timeout{0};
};

struct WaysIdle {};   // nothing to do until woken or the deadline
struct WaysAgain {};  // more may be ready: poll again before waiting
struct WaysEnd {
  std::string reason;
};
using WaysEvent = std::variant<WaysIdle, WaysAgain, Message, WaysEnd>;

class Ways {
 public:
  using Clock = rt::Clock;

  // Spawns the base carrier's writer on ex. `wake` is notified whenever
  // something may be ready to poll.
  Ways(rt::Executor ex, Carrier base, rt::WatchSender<Route> route, rt::Notify wake,
       Clock& clock, WaysTimings timings = {});
  // The abrupt end: both writers stop where they are.
  ~Ways();
  Ways(const Ways&) = delete;
  Ways& operator=(const Ways&) = delete;

  // The next in-order message, an end, or nothing for now.
  WaysEvent poll();
  // When poll must run again even without a wake.
  Clock::time_point deadline() const;

  // One outgoing session message; never waits.
  Result<void, std::string> send(Message message);
  void add_direct(DirectParts parts);
  Result<void, std::string> drop_direct();
  // The ordinary end: the direct carrier hands its unacknowledged messages
  // back to the base carrier, then each writer gets up to writer_drain to
  // send what is queued.
  Awaitable<void> close();

  std::uint32_t path_generation() const { return path_; }
  bool has_base() const { return base_.has_value(); }
  bool has_direct() const { return direct_.has_value(); }
  std::size_t resend_queued() const { return resend_.size(); }
  std::uint64_t reorder_bytes() const { return reorder_bytes_; }

 private:
  struct Writer;
  struct Way {
    std::unique_ptr<MessageSource> source;
    rt::UnboundedSender<Message> queue;
    std::shared_ptr<Writer> writer;
  };
  struct Direct {
    Way way;
    std::deque<Clock::time_point> send_times;
    std::chrono::milliseconds timeout{0};
    std::function<std::uint64_t()> liveness;
    std::uint64_t last_liveness = 0;
    Clock::time_point liveness_changed_at;
    std::optional<Clock::time_point> quiet_since;
    std::uint64_t acked = 0;
    std::uint64_t received = 0;
    std::shared_ptr<void> holder;
  };

  Way spawn_way(Carrier& c);
  // Lets a way's writer finish by itself; its source goes.
  static void release(Way& w);
  std::optional<SourceItem> carrier_next(Way& w);
  Result<void, std::string> on_base_item(SourceItem item);
  Result<void, std::string> on_direct_item(SourceItem item);
  Result<void, std::string> tick();
  Result<void, std::string> deliver(std::uint64_t seq, Message m);
  Result<void, std::string> drop_base(std::string reason);
  void send_ack();
  void forget_acked(std::uint64_t a);
  void publish(Route r);

  rt::Executor ex_;
  Clock& clock_;
  WaysTimings t_;
  rt::Notify wake_;
  rt::WatchSender<Route> route_;
  std::optional<Way> base_;
  EndFlag base_end_;
  std::optional<Direct> direct_;
  std::uint64_t next_out_ = 0;
  std::uint64_t next_in_ = 0;
  std::uint64_t base_in_ = 0;
  std::deque<std::pair<std::uint64_t, Message>> resend_;
  std::uint64_t resend_bytes_ = 0;
  std::deque<Message> inbox_;
  std::map<std::uint64_t, Message> reorder_;
  std::uint64_t reorder_bytes_ = 0;
  Clock::time_point last_heard_;
  Clock::time_point next_keepalive_;
  Clock::time_point next_check_;
  std::uint32_t path_ = 0;
  std::minstd_rand rng_;
};

// The carrier writer: feeds queued messages into the sink, up to about
// 256 KiB per flush; ends when the queue closes (closing the sink) or the
// sink fails.
Awaitable<void> carrier_writer_task(std::unique_ptr<MessageSink> sink,
                                    rt::Receiver<Message> queue);

}  // namespace velbrook::net
