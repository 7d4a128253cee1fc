#include "velbrook/net/carrier.h"

namespace velbrook::net {

std::string over_limit_text(std::size_t n) {
  return "message of " + std::to_string(n) + " bytes is over the limit";
}

std::string pipe_error_text(const rt::ErrorCode& ec) { return ec.message(); }

void MessageSource::set_waker(rt::Notify waker) {
  {
    std::lock_guard<std::mutex> lock(waker_->mutex);
    waker_->notify = std::move(waker);
  }
  // Whatever arrived before is looked at by the new waiter.
  waker_->wake();
}

Awaitable<SourceItem> MessageSource::next() {
  for (;;) {
    if (auto item = try_next()) co_return std::move(*item);
    rt::Notify n;
    {
      std::lock_guard<std::mutex> lock(waker_->mutex);
      n = waker_->notify;
    }
    co_await n.wait();
  }
}

namespace detail {

std::optional<SourceItem> FrameSourceBase::try_next() {
  if (ended_) return SourceItem{SourceEnd{}};
  std::optional<SourceItem> item;
  {
    std::lock_guard<std::mutex> lock(q_->mutex);
    if (q_->items.empty()) return std::nullopt;
    item.emplace(std::move(q_->items.front()));
    q_->items.pop_front();
  }
  q_->room.notify_one();
  if (!std::holds_alternative<Message>(*item)) {
    ended_ = true;
    reader_ = {};
  }
  return item;
}

Result<void, std::string> FrameSinkBase::start_send(Message message) {
  if (message.size() > MAX_MESSAGE) return fail(over_limit_text(message.size()));
  std::size_t at = buf_.size();
  buf_.resize(at + 4 + message.size());
  put_be32(buf_.data() + at, static_cast<std::uint32_t>(message.size()));
  std::copy(message.begin(), message.end(), buf_.begin() + static_cast<std::ptrdiff_t>(at) + 4);
  return {};
}

}  // namespace detail
}  // namespace velbrook::net
