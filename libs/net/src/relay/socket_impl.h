// The inside of a RelaySocket: a Beast WebSocket over TCP or over TLS.
#pragma once

#include <velbrook/relay/socket.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <memory>
#include <variant>

namespace velbrook::relay {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

struct RelaySocket::Impl {
  rt::Executor strand;
  std::shared_ptr<ssl::context> tls;  // kept while the stream lives
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  beast::flat_buffer buffer;
  std::function<void(Control)> control;

  beast::tcp_stream& tcp() {
    if (auto* p = std::get_if<PlainWs>(&ws)) return p->next_layer();
    return std::get<TlsWs>(ws).next_layer().next_layer();
  }
  template <class F>
  decltype(auto) visit(F&& f) {
    if (auto* p = std::get_if<PlainWs>(&ws)) return f(*p);
    return f(std::get<TlsWs>(ws));
  }
  // Hooks the control handler into the stream.
  template <class Ws>
  void hook(Ws& s) {
    s.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (!control) return;
      if (kind == websocket::frame_type::ping) control(Control::Ping);
      else if (kind == websocket::frame_type::pong) control(Control::Pong);
    });
  }
};

// The text a Beast or Asio failure shows.
std::string ws_error_text(const boost::system::error_code& ec);

}  // namespace velbrook::relay
