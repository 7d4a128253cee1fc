// RelaySocket: one open WebSocket to a relay, over TCP or over TLS.
//
// It hides which of the two it runs on and gives the few operations the
// relay client needs: read one message (byte or text), a close frame or the
// end; write one byte message; send a ping; close. Pings and pongs that
// arrive are answered by the WebSocket layer itself and reported to the
// control handler only, from inside a pending read.
//
// Every operation must run on the socket's own executor, a strand made for
// it (`executor()`): co_spawn the code that uses it there. One read and one
// write (write, ping or close) may be pending at the same time.
//
//   co_await relay::run_on(sock.executor(), use(sock));
#pragma once

#include <velbrook/result.h>
#include <velbrook/rt/asio.h>
#include <velbrook/rt/task.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace velbrook::relay {

namespace asio = rt::asio;
using rt::Awaitable;

struct WsEvent {
  enum class Kind : std::uint8_t {
    Binary,  // bytes: the message
    Text,    // bytes: the message's text
    Close,   // a close frame: code (none when it had none) and reason
    End,     // the stream ended without a close frame
    Error,   // a read failure: text
  };
  Kind kind = Kind::End;
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint16_t> code;
  std::string text;  // Close: the reason; Error: the failure text
};

enum class Control : std::uint8_t { Ping, Pong };

class RelaySocket {
 public:
  struct Impl;

  RelaySocket();
  explicit RelaySocket(std::unique_ptr<Impl> impl);
  RelaySocket(RelaySocket&&) noexcept;
  RelaySocket& operator=(RelaySocket&&) noexcept;
  ~RelaySocket();

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  rt::Executor executor() const;
  bool is_tls() const;

  // The next message, close frame, end or failure.
  Awaitable<WsEvent> read();
  // Called for every ping and pong that arrives, during a read.
  void on_control(std::function<void(Control)> handler);

  Awaitable<Result<void, std::string>> write_binary(std::span<const std::uint8_t> bytes);
  Awaitable<Result<void, std::string>> write_text(std::string_view text);
  Awaitable<Result<void, std::string>> ping();
  // Sends a close frame and waits for the far end's (or the end).
  Awaitable<Result<void, std::string>> close(std::uint16_t code, std::string_view reason);

  // This end's address of the TCP connection, when the system tells it.
  std::optional<asio::ip::address> local_address() const;
  // Drops the TCP connection at once; pending operations fail.
  void drop();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs aw as a task on ex (a socket's strand) and answers its value. When
// the caller is cancelled, the task is aborted and waited for before the
// caller unwinds, so nothing the task borrowed goes away under it.
template <class T>
Awaitable<T> run_on(rt::Executor ex, Awaitable<T> aw) {
  rt::Task<T> task = rt::spawn(ex, std::move(aw));
  std::optional<Result<T, rt::TaskError>> r;
  bool cancelled = false;
  try {
    r.emplace(co_await task.join());
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  if (cancelled) {
    task.abort();
    co_await asio::this_coro::reset_cancellation_state();
    co_await task.finished();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (!*r) throw std::runtime_error(r->error().text);
  if constexpr (!std::is_void_v<T>) co_return std::move(**r);
}

}  // namespace velbrook::relay
