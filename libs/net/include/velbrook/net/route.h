// The small values a session publishes through watches, and the pacer.
//
// Route: how the session is carried now ({"direct":..,"relayLost":..}).
// Progress: per stream, what the peer has granted so far and the path
// generation those grants belong to. Busy: how many forwarded terminal and
// chat streams are open. Pace: an adaptive in-flight limit for one sender,
// driven by its stream's Progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace velbrook::net {

struct Route {
  bool direct = false;      // a direct carrier is up
  bool relay_lost = false;  // the base carrier is gone

  // {"direct":false,"relayLost":false}: these two keys in this order.
  std::string serialize() const;
  friend bool operator==(const Route&, const Route&) = default;
};

struct Progress {
  std::uint64_t granted = 0;        // total of the peer's grants on the stream
  std::uint64_t largest_grant = 0;  // the largest single grant
  std::uint32_t path = 0;           // changes whenever a direct carrier comes or goes
  friend bool operator==(const Progress&, const Progress&) = default;
};

struct Busy {
  std::uint64_t active = 0;   // forwarded terminal or chat streams open now
  std::uint64_t started = 0;  // times active rose from 0 to 1
  friend bool operator==(const Busy&, const Busy&) = default;
};

// The in-flight limit of one paced stream, owned by the one task that
// writes on it.
//
//   Pace pace;
//   for (chunk : chunks) {
//     for (;;) {
//       pace.on_progress(progress_now, clock.now());
//       if (pace.decide(progress_now, chunk.size()) == Pace::Decision::Write) break;
//       wait for the progress to change (at most pace.wait_limit);
//     }
//     write(chunk);
//     pace.on_written(chunk.size(), clock.now());
//   }
class Pace {
 public:
  using Clock = std::chrono::steady_clock;
  using time_point = Clock::time_point;
  using duration = Clock::duration;

  static constexpr std::uint64_t kFirstSize = 81920;
  static constexpr std::uint64_t kMaxSize = 262144;
  static constexpr std::uint64_t kDefaultGrant = 65536;
  static constexpr std::uint64_t kGrantSlack = 8192;
  static constexpr duration kRttAllowance = std::chrono::milliseconds(250);

  enum class Decision { Write, Wait };

  // Takes the stream's current progress: measures the RTT of the newest
  // granted mark and adjusts the size at most once per window of data.
  void on_progress(const Progress& p, time_point now);
  // Whether a chunk of c bytes may be written now. Wait sets force: the
  // next adjustment may then grow the size.
  Decision decide(const Progress& p, std::uint64_t c);
  // After a write of c bytes that succeeded.
  void on_written(std::uint64_t c, time_point now);

  std::uint64_t size() const { return size_; }
  std::uint64_t sent() const { return sent_; }
  std::optional<duration> min_rtt() const { return min_rtt_; }
  std::size_t marks() const { return marks_.size(); }
  bool force() const { return force_; }
  std::uint32_t path() const { return path_; }

  // The longest single wait for new progress.
  duration wait_limit = std::chrono::seconds(3600);

  // Seams for tests that start from a given state.
  void set_size(std::uint64_t s) { size_ = s; }
  void set_force(bool f) { force_ = f; }

 private:
  std::deque<std::pair<std::uint64_t, time_point>> marks_;
  std::optional<duration> min_rtt_;  // none: not measured yet
  std::uint64_t size_ = kFirstSize;
  std::uint64_t sent_ = 0;
  std::uint64_t next_adjust_ = 0;
  std::uint32_t path_ = 0;
  bool force_ = false;
};

}  // namespace velbrook::net
