#include "velbrook/net/ways.h"
#include "velbrook/net/watches.h"

#include <velbrook/rt/task.h>
#include <velbrook/rt/time.h>

#include <atomic>

namespace velbrook::net {

namespace {

constexpr std::size_t kBatchLimit = 262143;  // a flush carries up to here (and one more)
constexpr int kPollBudget = 64;              // carrier items handled per poll

std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
Message control(std::uint8_t kind, std::uint64_t a, std::uint64_t b) {
  Message m(17);
  m[0] = kind;
  put_be64(m.data() + 1, a);
  put_be64(m.data() + 9, b);
  return m;
}

}  // namespace

std::string out_of_count_error() { return "protocol violation: messages out of count"; }

Awaitable<void> carrier_writer_task(std::unique_ptr<MessageSink> sink,
                                    rt::Receiver<Message> queue) {
  for (;;) {
    auto m = co_await queue.recv();
    if (!m) {
      (void)co_await sink->close();
      co_return;
    }
    if (!co_await sink->ready()) co_return;
    std::size_t batch = m->size();
    if (!sink->start_send(std::move(*m))) co_return;
    while (batch <= kBatchLimit) {
      auto more = queue.try_recv();
      if (!more) break;
      if (!co_await sink->ready()) co_return;
      batch += more->size();
      if (!sink->start_send(std::move(*more))) co_return;
    }
    if (!co_await sink->flush()) co_return;
  }
}

struct Ways::Writer {
  rt::Task<void> task;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

namespace {
// The writer, and a mark that it has ended which wakes the session.
Awaitable<void> run_writer(std::unique_ptr<MessageSink> sink, rt::Receiver<Message> queue,
                           std::shared_ptr<std::atomic<bool>> done, rt::Notify wake) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> done;
    rt::Notify wake;
    ~Mark() {
      done->store(true);
      wake.notify_one();
    }
  } mark{std::move(done), std::move(wake)};
  co_await carrier_writer_task(std::move(sink), std::move(queue));
}
}  // namespace

Ways::Ways(rt::Executor ex, Carrier base, rt::WatchSender<Route> route, rt::Notify wake,
           Clock& clock, WaysTimings timings)
    : ex_(std::move(ex)),
      clock_(clock),
      t_(timings),
      wake_(std::move(wake)),
      route_(std::move(route)),
      base_end_(base.end_flag),
      rng_(std::random_device{}()) {
  auto now = clock_.now();
  last_heard_ = next_keepalive_ = next_check_ = now;
  base_.emplace(spawn_way(base));
}

Ways::~Ways() = default;

Ways::Way Ways::spawn_way(Carrier& c) {
  Way w;
  w.source = std::move(c.source);
  w.source->set_waker(wake_);
  auto [tx, rx] = rt::unbounded_channel<Message>();
  w.queue = std::move(tx);
  w.writer = std::make_shared<Writer>();
  const rt::Executor writer_ex = c.sink->executor().value_or(ex_);
  w.writer->task =
      rt::spawn(writer_ex, run_writer(std::move(c.sink), std::move(rx), w.writer->done, wake_));
  return w;
}

void Ways::release(Way& w) {
  w.source.reset();
  w.queue = {};
  if (w.writer) w.writer->task.detach();
}

void Ways::publish(Route r) { publish_route(route_, r); }

std::optional<SourceItem> Ways::carrier_next(Way& w) {
  const bool writer_first = (rng_() & 1u) != 0;
  if (writer_first && w.writer->done->load()) return SourceItem{SourceFailure{std::string(kConnectionClosed)}};
  auto item = w.source->try_next();
  if (item) {
    if (std::holds_alternative<SourceEnd>(*item))
      return SourceItem{SourceFailure{std::string(kConnectionClosed)}};
    return item;
  }
  if (w.writer->done->load()) return SourceItem{SourceFailure{std::string(kConnectionClosed)}};
  return std::nullopt;
}

Ways::Clock::time_point Ways::deadline() const {
  Clock::time_point d = base_ ? next_keepalive_ : last_heard_ + t_.silence;
  if (direct_ && (!direct_->send_times.empty() || direct_->quiet_since) && next_check_ < d)
    d = next_check_;
  return d;
}

WaysEvent Ways::poll() {
  for (int budget = kPollBudget;; --budget) {
    if (!inbox_.empty()) {
      Message m = std::move(inbox_.front());
      inbox_.pop_front();
      return m;
    }
    if (budget == 0) return WaysAgain{};
    const unsigned start = static_cast<unsigned>(rng_() % 3);
    bool did = false;
    for (unsigned k = 0; k < 3 && !did; ++k) {
      Result<void, std::string> r;
      switch ((start + k) % 3) {
        case 0:
          if (!base_) continue;
          if (auto item = carrier_next(*base_)) {
            did = true;
            r = on_base_item(std::move(*item));
          }
          break;
        case 1:
          if (!direct_) continue;
          if (auto item = carrier_next(direct_->way)) {
            did = true;
            r = on_direct_item(std::move(*item));
          }
          break;
        default:
          if (clock_.now() >= deadline()) {
            did = true;
            r = tick();
          }
          break;
      }
      if (!r) return WaysEnd{std::move(r.error())};
    }
    if (!did) return WaysIdle{};
  }
}

Result<void, std::string> Ways::send(Message message) {
  const std::uint64_t seq = next_out_++;
  if (!direct_) {
    if (!base_) return fail(std::string(kConnectionClosed));
    if (!base_->queue.send(std::move(message))) return fail(std::string(kConnectionClosed));
    return {};
  }
  auto now = clock_.now();
  Message data(9 + message.size());
  data[0] = 0x00;
  put_be64(data.data() + 1, seq);
  std::copy(message.begin(), message.end(), data.begin() + 9);
  if (direct_->send_times.empty()) next_check_ = now + t_.check;
  direct_->send_times.push_back(now);
  resend_bytes_ += message.size();
  resend_.emplace_back(seq, std::move(message));
  if (!direct_->way.queue.send(std::move(data))) return drop_direct();
  // A direct path that takes messages but never acknowledges them must not
  // make us hold them without bound.
  if (resend_bytes_ > MAX_RESEND_BYTES) return drop_direct();
  return {};
}

Result<void, std::string> Ways::tick() {
  const auto now = clock_.now();
  if (base_) {
    if (now > last_heard_ + t_.silence) return drop_base(std::string(kPeerStoppedResponding));
    if (now >= next_keepalive_) {
      (void)base_->queue.send(Message{});
      next_keepalive_ = now + t_.keepalive;
    }
  } else if (now >= last_heard_ + t_.silence) {
    return fail(std::string(kConnectionClosed));
  }
  if (direct_) {
    next_check_ = now + t_.check;
    std::uint64_t live = direct_->liveness ? direct_->liveness() : 0;
    if (live != direct_->last_liveness) {
      direct_->last_liveness = live;
      direct_->liveness_changed_at = now;
      direct_->quiet_since.reset();
    }
    std::optional<Clock::time_point> ref;
    if (!direct_->send_times.empty()) ref = direct_->send_times.front();
    else if (direct_->quiet_since) ref = direct_->quiet_since;
    if (!ref) return {};
    if (now - *ref > direct_->timeout && now - direct_->liveness_changed_at > direct_->timeout)
      return drop_direct();
  }
  return {};
}

Result<void, std::string> Ways::on_base_item(SourceItem item) {
  if (auto* f = std::get_if<SourceFailure>(&item)) return drop_base(std::move(f->text));
  Message& m = std::get<Message>(item);
  last_heard_ = clock_.now();
  if (m.size() == 17 && m[0] == 0xFF) {
    const std::uint64_t a = be64(m.data() + 1);
    const std::uint64_t b = be64(m.data() + 9);
    if (next_in_ >= b && next_out_ >= a) {
      base_in_ = b;
      forget_acked(a);
      return drop_direct();
    }
    return fail(out_of_count_error());
  }
  if (m.empty()) return {};
  return deliver(base_in_++, std::move(m));
}

Result<void, std::string> Ways::on_direct_item(SourceItem item) {
  if (!std::holds_alternative<Message>(item)) return drop_direct();
  Message& m = std::get<Message>(item);
  if (m.empty()) return {};
  if (m.size() < 9) return fail(out_of_count_error());
  if (m[0] == 0x00) {
    ++direct_->received;
    const std::uint64_t seq = be64(m.data() + 1);
    m.erase(m.begin(), m.begin() + 9);
    auto r = deliver(seq, std::move(m));
    if (!r) return r;
    send_ack();
    return {};
  }
  if (m[0] == 0x01 && m.size() >= 17) {
    const std::uint64_t a = be64(m.data() + 1);
    const std::uint64_t c = be64(m.data() + 9);
    if (a > next_out_) return fail(out_of_count_error());
    forget_acked(a);
    while (direct_->acked < c && !direct_->send_times.empty()) {
      direct_->send_times.pop_front();
      ++direct_->acked;
    }
    return {};
  }
  return fail(out_of_count_error());
}

Result<void, std::string> Ways::deliver(std::uint64_t seq, Message m) {
  if (seq < next_in_) return {};
  if (seq == next_in_) {
    const bool had_gap = !reorder_.empty();
    inbox_.push_back(std::move(m));
    ++next_in_;
    for (auto it = reorder_.find(next_in_); it != reorder_.end(); it = reorder_.find(next_in_)) {
      reorder_bytes_ -= it->second.size() + REORDER_OVERHEAD;
      inbox_.push_back(std::move(it->second));
      reorder_.erase(it);
      ++next_in_;
    }
    if (had_gap && direct_) send_ack();
    return {};
  }
  if (!base_) return fail(std::string(kConnectionClosed));
  reorder_bytes_ += m.size() + REORDER_OVERHEAD;
  if (reorder_bytes_ > MAX_REORDER_BYTES) return fail(out_of_count_error());
  auto [it, fresh] = reorder_.try_emplace(seq);
  if (!fresh) reorder_bytes_ -= it->second.size() + REORDER_OVERHEAD;
  it->second = std::move(m);
  return {};
}

void Ways::send_ack() {
  if (!direct_) return;
  (void)direct_->way.queue.send(control(0x01, next_in_, direct_->received));
}

void Ways::forget_acked(std::uint64_t a) {
  while (!resend_.empty() && resend_.front().first < a) {
    resend_bytes_ -= resend_.front().second.size();
    resend_.pop_front();
  }
}

Result<void, std::string> Ways::drop_base(std::string reason) {
  if (base_) {
    release(*base_);
    base_.reset();
  }
  if (!direct_ || base_end_->load() != 0 || !reorder_.empty()) return fail(std::move(reason));
  const auto now = clock_.now();
  last_heard_ = now;
  (void)direct_->way.queue.send(control(0x01, next_in_, direct_->received));
  next_check_ = now + t_.check;
  direct_->last_liveness = direct_->liveness ? direct_->liveness() : 0;
  direct_->liveness_changed_at = now;
  direct_->quiet_since = now;
  publish(Route{true, true});
  return {};
}

void Ways::add_direct(DirectParts parts) {
  if (direct_ || !base_) return;  // everything offered goes with `parts`
  Direct d;
  d.last_liveness = parts.liveness ? parts.liveness() : 0;
  d.liveness_changed_at = clock_.now();
  d.way = spawn_way(parts.carrier);
  d.timeout = parts.timeout;
  d.liveness = std::move(parts.liveness);
  d.holder = std::move(parts.holder);
  direct_.emplace(std::move(d));
  ++path_;
  (void)direct_->way.queue.send(control(0x01, next_in_, 0));
  publish(Route{true, !base_});
}

Result<void, std::string> Ways::drop_direct() {
  if (!direct_) return {};
  {
    Direct d = std::move(*direct_);
    direct_.reset();
    release(d.way);
  }
  ++path_;
  if (!base_) return fail(std::string(kConnectionClosed));
  const std::uint64_t first = resend_.empty() ? next_out_ : resend_.front().first;
  bool ok = static_cast<bool>(base_->queue.send(control(0xFF, next_in_, first)));
  for (auto& [seq, m] : resend_) ok = static_cast<bool>(base_->queue.send(std::move(m))) && ok;
  resend_.clear();
  resend_bytes_ = 0;
  publish(Route{false, false});
  if (!ok) return fail(std::string(kConnectionClosed));
  return {};
}

Awaitable<void> Ways::close() {
  if (base_) (void)drop_direct();
  std::vector<std::shared_ptr<Writer>> writers;
  auto stop_feeding = [&](Way& w) {
    w.source.reset();
    w.queue = {};
    writers.push_back(w.writer);
  };
  if (direct_) stop_feeding(direct_->way);
  if (base_) stop_feeding(*base_);
  for (auto& w : writers) {
    auto r = co_await rt::with_deadline(clock_, w->task.join(), Clock::duration(t_.writer_drain));
    if (!r) w->task.detach();  // still busy: left to finish by itself
  }
}

}  // namespace velbrook::net
