/*
 * Sizes the window of unacknowledged bytes by the round-trip time and writes routes as JSON. Each
 * write leaves a mark of the running total and its time, and progress reports turn those marks
 * into round trips. The caller asks decide() before a write and calls on_written() after it.
 */
#include "velbrook/net/route.h"

#include <algorithm>

namespace velbrook::net {

std::string Route::serialize() const {
  std::string s = "{\"direct\":";
  s += direct ? "true" : "false";
  s += ",\"relayLost\":";
  s += relay_lost ? "true" : "false";
  s += '}';
  return s;
}

void Pace::on_progress(const Progress& p, time_point now) {
  if (p.path != path_) {
    path_ = p.path;
    // Round trips of the old path say nothing about the new one.
    min_rtt_.reset();
    marks_.clear();
    return;
  }
  if (marks_.empty() || p.granted < marks_.front().first) return;
  // The newest mark at or below what is granted, and every older one, go.
  time_point at = marks_.front().second;
  while (!marks_.empty() && marks_.front().first <= p.granted) {
    at = marks_.front().second;
    marks_.pop_front();
  }
  duration rtt = now > at ? now - at : duration::zero();
  rtt = std::max<duration>(rtt, std::chrono::milliseconds(1));
  min_rtt_ = min_rtt_ ? std::min(*min_rtt_, rtt) : rtt;
  // Waits until everything sent before the last adjustment is granted, so one window is not judged
  // twice.
  if (p.granted < next_adjust_) return;
  using secs = std::chrono::duration<double>;
  double ratio = secs(*min_rtt_ + kRttAllowance).count() / secs(rtt).count();
  if (ratio < 1.0 || force_) {
    ratio = std::clamp(ratio, 0.5, 2.0);
    auto grown = static_cast<std::uint64_t>(static_cast<double>(size_) * ratio);
    // Capped, because std::clamp needs its lower bound not to exceed the upper.
    std::uint64_t floor = std::min<std::uint64_t>(p.largest_grant + kGrantSlack, kMaxSize);
    size_ = std::clamp<std::uint64_t>(grown, floor, kMaxSize);
  }
  next_adjust_ = sent_;
  force_ = false;
}

Pace::Decision Pace::decide(const Progress& p, std::uint64_t c) {
  std::uint64_t in_flight = sent_ > p.granted ? sent_ - p.granted : 0;
  // With nothing in flight even an oversized write goes out, as no grant would come to release it.
  // For size 100, 60 in flight and a largest grant of 20, a write of 30 passes and one of 50
  // waits.
  if (in_flight == 0 || in_flight + c <= size_) return Decision::Write;
  std::uint64_t largest = p.largest_grant != 0 ? p.largest_grant : kDefaultGrant;
  if (c + largest <= size_ || in_flight > largest) {
    force_ = true;
    return Decision::Wait;
  }
  return Decision::Write;
}

void Pace::on_written(std::uint64_t c, time_point now) {
  sent_ += c;
  marks_.emplace_back(sent_, now);
}

}  // namespace velbrook::net
