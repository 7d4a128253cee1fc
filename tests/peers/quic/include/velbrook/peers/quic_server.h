// The QUIC side of a remote computer's direct path, for tests and for the
// stand-in of the service program: a server on one UDP socket that presents
// a given certificate, with or without ALPN "velbrook/1", and hands every
// connection to a handler (by default one that echoes every stream it
// accepts, finishing its half when the client finished its own).
//
//   peers::QuicServer server(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, cfg);
//   server.start();
//   auto port = server.local_endpoint().port();
//
// Lives on the executor it is given (one thread); `stop` closes the socket
// and every connection.
#pragma once

#include "velbrook/p2p/quic.h"
#include "velbrook/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velbrook::peers {

namespace asio = boost::asio;

// A self-signed certificate made with GnuTLS: PEM forms for the server and
// the DER bytes the client pins.
struct Certificate {
  std::string certificate_pem;
  std::string key_pem;
  std::vector<std::uint8_t> der;
};
// `expired` makes one whose validity ended yesterday.
Result<Certificate, std::string> make_self_signed(const std::string& common_name = "velbrook",
                                                  bool expired = false);

// Echoes every stream of the connection until the connection closes.
asio::awaitable<void> echo_connection(std::shared_ptr<p2p::QuicConnection> conn);

class QuicServer {
 public:
  using Handler = std::function<asio::awaitable<void>(std::shared_ptr<p2p::QuicConnection>)>;
  // Sees every datagram first; answers true for one it took (such as a
  // punch datagram on the same port), which QUIC then never sees.
  using Intercept =
      std::function<bool(std::span<const std::uint8_t>, const asio::ip::udp::endpoint&)>;

  QuicServer(asio::any_io_executor ex, asio::ip::udp::endpoint bind, p2p::QuicServerConfig config,
             Handler handler = echo_connection);
  ~QuicServer();

  // Fails with the operating system's text when the socket cannot be bound.
  Result<void, std::string> start();
  void stop();
  asio::ip::udp::endpoint local_endpoint() const;
  // The server's socket, for a peer that also sends datagrams of its own
  // (such as late punch datagrams) from the same port.
  std::shared_ptr<asio::ip::udp::socket> socket() const { return socket_; }
  std::size_t connections() const { return conns_.size(); }
  void set_intercept(Intercept intercept) { intercept_ = std::move(intercept); }

 private:
  void receive();
  void dispatch(std::span<const std::uint8_t> d, const asio::ip::udp::endpoint& from);

  asio::any_io_executor ex_;
  asio::ip::udp::endpoint bind_;
  p2p::QuicServerConfig config_;
  Handler handler_;
  Intercept intercept_;
  std::shared_ptr<asio::ip::udp::socket> socket_;
  std::array<std::uint8_t, 65536> buf_{};
  std::map<asio::ip::udp::endpoint, std::shared_ptr<p2p::QuicConnection>> conns_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velbrook::peers
