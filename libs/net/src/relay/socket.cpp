/*
 * Carries reads, writes, pings and closes to a Beast WebSocket that runs over plain TCP or TLS.
 * Each operation picks the stream type held in the Impl and hands it to a template that does the
 * work once for both. Asio errors come back as events or as error texts; the one exception thrown
 * on purpose is for a read whose own coroutine was cancelled. Apart from construction, moves and
 * destruction, the methods need an Impl, which a default-constructed or moved-from socket does not
 * have.
 */
#include "relay/socket_impl.h"

#include <boost/asio/as_tuple.hpp>

namespace velbrook::relay {

std::string ws_error_text(const boost::system::error_code& ec) { return ec.message(); }

RelaySocket::RelaySocket() = default;
RelaySocket::RelaySocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  if (impl_) {
    impl_->visit([this](auto& s) {
      // The callback captures the Impl, not this RelaySocket. The Impl stays at its heap address
      // when the socket is moved, so the hook remains valid.
      impl_->hook(s);
      return 0;
    });
  }
}
RelaySocket::RelaySocket(RelaySocket&&) noexcept = default;
RelaySocket& RelaySocket::operator=(RelaySocket&&) noexcept = default;
RelaySocket::~RelaySocket() = default;

rt::Executor RelaySocket::executor() const { return impl_->strand; }
bool RelaySocket::is_tls() const { return std::holds_alternative<TlsWs>(impl_->ws); }

void RelaySocket::on_control(std::function<void(Control)> handler) {
  // May be set at any time after construction: the hook looks at this field on each control frame
  // and does nothing while it is empty.
  impl_->control = std::move(handler);
}

namespace {

// A TLS peer that drops TCP without its closing alert shows up as stream_truncated, which is
// treated like an ordinary end of stream.
bool is_end(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == ssl::error::stream_truncated;
}

template <class Ws>
Awaitable<WsEvent> read_on(Ws& ws, beast::flat_buffer& buffer) {
  // The buffer belongs to the socket and is reused, so the last message is discarded here and the
  // new one is copied out below. Two reads must not overlap.
  buffer.clear();
  auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  WsEvent ev;
  if (ec == websocket::error::closed) {
    ev.kind = WsEvent::Kind::Close;
    const auto& reason = ws.reason();
    // A close frame may carry no code; ev.code then keeps its default.
    if (reason.code != websocket::close_code::none)
      ev.code = static_cast<std::uint16_t>(reason.code);
    ev.text = std::string(reason.reason.data(), reason.reason.size());
    co_return ev;
  }
  if (ec) {
    if (ec == asio::error::operation_aborted) {
      // Cancelled: let the caller's own cancellation unwind it.
      auto state = co_await asio::this_coro::cancellation_state;
      // Without a cancellation of this coroutine, the abort came from elsewhere, such as drop()
      // closing the socket, and is reported as an Error event.
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(ec);
    }
    if (is_end(ec)) {
      ev.kind = WsEvent::Kind::End;
    } else {
      ev.kind = WsEvent::Kind::Error;
      ev.text = ws_error_text(ec);
    }
    co_return ev;
  }
  ev.kind = ws.got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary;
  auto data = buffer.cdata();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  ev.bytes.assign(p, p + data.size());
  co_return ev;
}

template <class Ws>
Awaitable<Result<void, std::string>> write_on(Ws& ws, bool binary, asio::const_buffer b) {
  // The frame type is a setting of the stream, not an argument of the write, so it must be set
  // before every write and writes must not overlap.
  ws.binary(binary);
  auto [ec, n] = co_await ws.async_write(b, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ws_error_text(ec));
  co_return Result<void, std::string>();
}

}  // namespace

Awaitable<WsEvent> RelaySocket::read() {
  Impl& i = *impl_;
  if (auto* p = std::get_if<PlainWs>(&i.ws)) co_return co_await read_on(*p, i.buffer);
  co_return co_await read_on(std::get<TlsWs>(i.ws), i.buffer);
}

Awaitable<Result<void, std::string>> RelaySocket::write_binary(
    std::span<const std::uint8_t> bytes) {
  Impl& i = *impl_;
  // The buffer only points at the caller's bytes, which must stay alive and unchanged until the
  // write completes.
  asio::const_buffer b(bytes.data(), bytes.size());
  if (auto* p = std::get_if<PlainWs>(&i.ws)) co_return co_await write_on(*p, true, b);
  co_return co_await write_on(std::get<TlsWs>(i.ws), true, b);
}

Awaitable<Result<void, std::string>> RelaySocket::write_text(std::string_view text) {
  Impl& i = *impl_;
  asio::const_buffer b(text.data(), text.size());
  if (auto* p = std::get_if<PlainWs>(&i.ws)) co_return co_await write_on(*p, false, b);
  co_return co_await write_on(std::get<TlsWs>(i.ws), false, b);
}

namespace {
template <class Ws>
Awaitable<Result<void, std::string>> ping_on(Ws& ws) {
  auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ws_error_text(ec));
  co_return Result<void, std::string>();
}
template <class Ws>
Awaitable<Result<void, std::string>> close_on(Ws& ws, std::uint16_t code,
                                              std::string_view reason) {
  websocket::close_reason cr;
  cr.code = code;
  // A control frame holds 125 bytes of payload, and the close code takes two of them. A reason of
  // 200 bytes is cut to its first 123.
  cr.reason.assign(reason.data(), std::min<std::size_t>(reason.size(), 123));
  auto [ec] = co_await ws.async_close(cr, asio::as_tuple(asio::use_awaitable));
  // If the peer ends the connection during the closing handshake, the socket is closed all the
  // same, so that counts as success.
  if (ec && !is_end(ec)) co_return fail(ws_error_text(ec));
  co_return Result<void, std::string>();
}
}  // namespace

Awaitable<Result<void, std::string>> RelaySocket::ping() {
  Impl& i = *impl_;
  if (auto* p = std::get_if<PlainWs>(&i.ws)) co_return co_await ping_on(*p);
  co_return co_await ping_on(std::get<TlsWs>(i.ws));
}

Awaitable<Result<void, std::string>> RelaySocket::close(std::uint16_t code,
                                                        std::string_view reason) {
  Impl& i = *impl_;
  if (auto* p = std::get_if<PlainWs>(&i.ws)) co_return co_await close_on(*p, code, reason);
  co_return co_await close_on(std::get<TlsWs>(i.ws), code, reason);
}

std::optional<asio::ip::address> RelaySocket::local_address() const {
  boost::system::error_code ec;
  auto ep = impl_->tcp().socket().local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep.address();
}

// Ends the connection without a close frame. Errors are ignored, since the socket may already be
// down, and pending operations finish with an error.
void RelaySocket::drop() {
  boost::system::error_code ec;
  impl_->tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
  impl_->tcp().socket().close(ec);
}

}  // namespace velbrook::relay
