#include "velbrook/net/carrier.h"

#include <gtest/gtest.h>

#include "net_support.h"

namespace velbrook::net {
namespace {

using namespace testing;
namespace asio = rt::asio;

std::vector<std::uint8_t> framed(std::uint32_t length, std::size_t payload_bytes) {
  std::vector<std::uint8_t> v(4 + payload_bytes, 0x5a);
  detail::put_be32(v.data(), length);
  return v;
}

// Writes raw bytes into one end of a pipe, then closes it, and collects
// everything a framed source over the other end gives.
std::vector<SourceItem> items_from(rt::Runtime& rt, std::vector<std::uint8_t> raw) {
  return run(rt, [](std::vector<std::uint8_t> in) -> Awaitable<std::vector<SourceItem>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = rt::duplex(ex, 1 << 20);
    co_await asio::async_write(a, asio::buffer(in), asio::use_awaitable);
    a.close();
    Carrier c = framed_carrier(std::move(b));
    std::vector<SourceItem> out;
    for (;;) {
      auto item = co_await c.source->next();
      bool last = !std::holds_alternative<Message>(item);
      out.push_back(std::move(item));
      if (last) break;
    }
    // After the end or a failure, only the end.
    out.push_back(co_await c.source->next());
    co_return out;
  }(std::move(raw)));
}

TEST(FramedSource, Table) {
  rt::Runtime rt;
  auto cat = [](std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  const Message big(MAX_MESSAGE, 0x5a);
  const Message twenty(20, 0x5a);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> raw;
    std::vector<SourceItem> want;
  } cases[] = {
      {"largest message whole", framed(MAX_MESSAGE, MAX_MESSAGE), {big, SourceEnd{}, SourceEnd{}}},
      {"over the limit", framed(MAX_MESSAGE + 1, 10),
       {SourceFailure{"message of 71681 bytes is over the limit"}, SourceEnd{}}},
      {"empty message, then another", cat({framed(0, 0), framed(20, 20)}),
       {Message{}, twenty, SourceEnd{}, SourceEnd{}}},
      {"ends inside a length: clean", cat({framed(20, 20), {0, 0}}),
       {twenty, SourceEnd{}, SourceEnd{}}},
      {"ends inside a payload: early eof", framed(20, 10),
       {SourceFailure{"early eof"}, SourceEnd{}}},
      {"ends inside a large payload: early eof", framed(60000, 50000),
       {SourceFailure{"early eof"}, SourceEnd{}}},
      {"nothing at all", {}, {SourceEnd{}, SourceEnd{}}},
  };
  for (auto& c : cases) EXPECT_EQ(items_from(rt, c.raw), c.want) << c.name;
}

TEST(FramedSource, ManyMessagesInOrderAcrossReadBoundaries) {
  rt::Runtime rt;
  std::vector<std::uint8_t> raw;
  std::vector<SourceItem> want;
  for (std::uint32_t i = 0; i < 300; ++i) {
    std::uint32_t len = (i * 7919) % 70000;
    auto f = framed(len, len);
    for (std::size_t k = 4; k < f.size(); ++k) f[k] = static_cast<std::uint8_t>(i + k);
    raw.insert(raw.end(), f.begin(), f.end());
    want.emplace_back(Message(f.begin() + 4, f.end()));
  }
  want.emplace_back(SourceEnd{});
  want.emplace_back(SourceEnd{});
  auto got = run(rt, [](std::vector<std::uint8_t> in) -> Awaitable<std::vector<SourceItem>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = rt::duplex(ex, 10007);  // a small pipe: frames arrive in pieces
    Carrier c = framed_carrier(std::move(b));
    auto writer = rt::spawn(ex, [](rt::DuplexStream end, std::vector<std::uint8_t> all) -> Awaitable<void> {
      co_await asio::async_write(end, asio::buffer(all), asio::use_awaitable);
    }(std::move(a), std::move(in)));
    std::vector<SourceItem> out;
    for (;;) {
      auto item = co_await c.source->next();
      bool last = !std::holds_alternative<Message>(item);
      out.push_back(std::move(item));
      if (last) break;
    }
    out.push_back(co_await c.source->next());
    co_return out;
  }(raw));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
}

TEST(ReadFrame, StopsAtTheFrameAndGivesTheEnd) {
  rt::Runtime rt;
  auto got = run(rt, []() -> Awaitable<std::vector<SourceItem>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = rt::duplex(ex, 1 << 16);
    auto raw = framed(3, 3);
    auto more = framed(2, 2);
    raw.insert(raw.end(), more.begin(), more.end());
    raw.push_back(0);  // one byte of a third length
    co_await asio::async_write(a, asio::buffer(raw), asio::use_awaitable);
    a.close();
    std::vector<SourceItem> out;
    out.push_back(co_await read_frame(b));
    out.push_back(co_await read_frame(b));
    out.push_back(co_await read_frame(b));
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<SourceItem>{Message(3, 0x5a), Message(2, 0x5a), SourceEnd{}}));
}

// A byte writer that records each write and can be told to take nothing.
struct RecordingWriter {
  using executor_type = rt::Executor;
  rt::Executor ex;
  std::shared_ptr<std::vector<std::size_t>> writes = std::make_shared<std::vector<std::size_t>>();
  std::shared_ptr<std::vector<std::uint8_t>> data = std::make_shared<std::vector<std::uint8_t>>();
  bool take_nothing = false;
  executor_type get_executor() { return ex; }
  template <class B, class T>
  auto async_write_some(const B& b, T&& token) {
    std::size_t n = take_nothing ? 0 : asio::buffer_size(b);
    if (n) {
      writes->push_back(n);
      auto* p = static_cast<const std::uint8_t*>(asio::buffer_sequence_begin(b)->data());
      data->insert(data->end(), p, p + n);
    }
    return asio::async_initiate<T, void(rt::ErrorCode, std::size_t)>(
        [n, ex = ex](auto h) { asio::post(ex, [h = std::move(h), n]() mutable { std::move(h)(rt::ErrorCode{}, n); }); },
        token);
  }
};

TEST(FrameSink, CoalescesUntilTheThreshold) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RecordingWriter w{ex};
    detail::FrameSink<RecordingWriter> sink(w);
    // 286720 unwritten bytes: ready at once, nothing written.
    const std::size_t payload = SINK_THRESHOLD / 4 - 4;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(sink.start_send(Message(payload, 1)));
    EXPECT_EQ(sink.unwritten(), SINK_THRESHOLD);
    EXPECT_TRUE(co_await sink.ready());
    EXPECT_TRUE(w.writes->empty());
    // One more byte over: ready writes everything out first, in one write.
    EXPECT_TRUE(sink.start_send(Message{}));
    EXPECT_TRUE(co_await sink.ready());
    EXPECT_EQ(*w.writes, std::vector<std::size_t>{SINK_THRESHOLD + 4});
    EXPECT_EQ(sink.unwritten(), 0u);
    // The storage is kept for the next batch.
    EXPECT_GE(sink.capacity(), SINK_THRESHOLD);
    // The largest message is 71684 bytes framed; one over is refused whole.
    EXPECT_TRUE(sink.start_send(Message(MAX_MESSAGE, 2)));
    auto over = sink.start_send(Message(MAX_MESSAGE + 1, 2));
    EXPECT_FALSE(over);
    if (!over) {
      EXPECT_EQ(over.error(), "message of 71681 bytes is over the limit");
    }
    EXPECT_EQ(sink.unwritten(), MAX_MESSAGE + 4);
    EXPECT_TRUE(co_await sink.close());
    EXPECT_EQ(w.writes->back(), MAX_MESSAGE + 4u);
    EXPECT_EQ(w.data->size(), SINK_THRESHOLD + 4 + MAX_MESSAGE + 4);
  }());
}

TEST(FrameSink, AWriterThatTakesNothingFails) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RecordingWriter w{ex};
    w.take_nothing = true;
    detail::FrameSink<RecordingWriter> sink(w);
    EXPECT_TRUE(sink.start_send(bytes("x")));
    auto r = co_await sink.flush();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error(), "the other side stopped reading");
    }
  }());
}

TEST(FrameSink, CloseFlushesButLeavesThePipeOpen) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = socket_pair(ex);
    Carrier c = framed_carrier(std::move(a));
    EXPECT_TRUE(c.sink->start_send(bytes("hello")));
    EXPECT_TRUE(co_await c.sink->close());
    auto got = co_await read_frame(b);
    EXPECT_EQ(got, SourceItem(bytes("hello")));
    // The pipe is still open both ways: the source side reads on.
    EXPECT_TRUE(co_await write_frame(b, bytes("back")));
    EXPECT_EQ(co_await c.source->next(), SourceItem(bytes("back")));
    // Only when source and sink are gone does the far end see the end.
    c.source.reset();
    c.sink.reset();
    EXPECT_EQ(co_await read_frame(b), SourceItem(SourceEnd{}));
  }());
}

TEST(WriteFrame, RefusesOversizedAndWritesWhole) {
  rt::Runtime rt;
  run(rt, []() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = rt::duplex(ex, 1 << 18);
    auto over = co_await write_frame(a, Message(MAX_MESSAGE + 1));
    EXPECT_FALSE(over);
    if (!over) {
      EXPECT_EQ(over.error(), "message of 71681 bytes is over the limit");
    }
    EXPECT_TRUE(co_await write_frame(a, Message(MAX_MESSAGE, 7)));
    EXPECT_EQ(co_await read_frame(b), SourceItem(Message(MAX_MESSAGE, 7)));
  }());
}

TEST(FramedSource, PipeFailureTextPassesThrough) {
  rt::Runtime rt;
  auto got = run(rt, []() -> Awaitable<std::vector<SourceItem>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = rt::duplex(ex, 1 << 16);
    b.fail_nth_operation(1, asio::error::make_error_code(asio::error::connection_reset));
    Carrier c = framed_carrier(std::move(b));
    std::vector<SourceItem> out;
    out.push_back(co_await c.source->next());
    out.push_back(co_await c.source->next());
    co_return out;
  }());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], SourceItem(SourceFailure{
                        asio::error::make_error_code(asio::error::connection_reset).message()}));
  EXPECT_EQ(got[1], SourceItem(SourceEnd{}));
}

}  // namespace
}  // namespace velbrook::net
