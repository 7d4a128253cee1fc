// The pinned QUIC connection of a direct path, on ngtcp2 with its GnuTLS
// crypto, over a UDP socket of our own.
//
// The client accepts exactly the certificate the computer told (the pin: its
// DER bytes); an empty pin never matches and a server without a certificate
// is refused, both with "another certificate than the one told". ALPN
// "velbrook/1" is offered and checked here, since the library completes a
// handshake without it. TLS 1.3 only, server name "velbrook". The packet
// size stays ngtcp2's default (1452 bytes, so its initial congestion window
// is 14520 bytes rather than 12000): packets start at 1200 bytes and path MTU
// discovery grows them.
//
//   auto c = co_await p2p::quic_connect(std::move(socket), peer, pin);
//   if (!c) co_return fail(c.error());          // "no answer over QUIC", ...
//   auto s = co_await (*c)->open_stream();      // a byte pipe
//   co_await asio::async_write(*s, asio::buffer(bytes), asio::use_awaitable);
//
// Streams model Asio's AsyncReadStream and AsyncWriteStream: reads end with
// asio::error::eof once the other side finished its half (FIN) and all was
// read; `shutdown_send` finishes ours. Writes are taken into the send buffer
// at once while it has room (the send window) and wait otherwise. Reads,
// writes, open and accept honour per-operation cancellation, so they can be
// raced against a deadline.
//
// Threading: a connection and its streams live on the executor of their
// socket and must only be used from it (one thread, or a strand). Callbacks
// of the library only record what happened; the connection acts once the
// library call returned.
//
// Lifetime: a QuicConnection handle owns the connection; destroying the last
// handle (or `close`) sends CONNECTION_CLOSE and closes the socket. Streams
// keep the internals alive but not the connection: after it closed their
// operations fail with QuicErrc::closed. Destroying a stream handle finishes
// its sending half after what was written and stops its receiving half.
//
// The same connection type serves the computer's side (`accept_quic`), used
// by the stand-in of the service program: there the owner of the socket reads
// the datagrams and hands them over with `receive_datagram`.
#pragma once

#include "velbrook/result.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velbrook::p2p {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::string_view kQuicAlpn = "velbrook/1";
inline constexpr std::string_view kQuicServerName = "velbrook";

struct QuicTimings {
  std::chrono::steady_clock::duration connect = 8s;     // connect deadline
  std::chrono::steady_clock::duration idle = 40s;       // maximum idle time-out
  std::chrono::steady_clock::duration keep_alive = 15s; // keep-alive interval
};

// Transport settings; the defaults are the direct path's.
struct QuicTransport {
  std::uint64_t stream_window = 1250000;
  std::uint64_t connection_window = (std::uint64_t{1} << 62) - 1;
  std::uint64_t send_window = 10000000;  // unacknowledged bytes buffered per connection
  std::uint64_t max_bidi_streams = 100;
  std::uint64_t max_uni_streams = 100;
  std::chrono::nanoseconds initial_rtt = 333ms;
};

// Error codes of connection and stream operations. The detailed text of a
// failed connection is `QuicConnection::error`.
enum class QuicErrc {
  closed = 1,      // "the QUIC connection is closed"
  reset,           // "the other side reset the stream"
  busy,            // "another operation of this kind is pending"
};
const boost::system::error_category& quic_category();
boost::system::error_code make_error_code(QuicErrc e);

struct QuicStats {
  std::uint64_t bytes_sent = 0;          // UDP payload bytes sent
  std::uint64_t bytes_received = 0;      // of accepted datagrams
  std::uint64_t datagrams_sent = 0;
  // Datagrams from the path's remote address that the library accepted: the
  // count the liveness of the direct carrier is judged by.
  std::uint64_t datagrams_received = 0;
  std::chrono::nanoseconds rtt{};        // smoothed round-trip estimate
  std::chrono::nanoseconds min_rtt{};
  std::chrono::nanoseconds latest_rtt{};
  std::uint64_t cwnd = 0;
  std::size_t max_udp_payload = 0;       // found for the path: 1200, growing with MTU discovery
};

namespace detail {
class QuicCore;
struct QuicStreamState;
}  // namespace detail

class QuicStream {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  QuicStream(std::shared_ptr<detail::QuicCore> core, std::shared_ptr<detail::QuicStreamState> st);
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;
  ~QuicStream();

  executor_type get_executor() const;
  std::int64_t id() const;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer b = first_buffer(asio::buffer_sequence_begin(buffers),
                                          asio::buffer_sequence_end(buffers));
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buf) {
          start_read(buf, Handler(std::move(handler)));
        },
        token, b);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    asio::const_buffer b = first_buffer(asio::buffer_sequence_begin(buffers),
                                        asio::buffer_sequence_end(buffers));
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer buf) {
          start_write(buf, Handler(std::move(handler)));
        },
        token, b);
  }

  // Finishes this side's half (FIN) once everything written went out.
  void shutdown_send();
  // Abandons the stream in both directions.
  void reset(std::uint64_t app_error_code = 0);

 private:
  template <class It>
  static auto first_buffer(It it, It end) -> std::decay_t<decltype(*it)> {
    for (; it != end; ++it)
      if (asio::buffer_size(*it) != 0) return *it;
    return {};
  }
  void start_read(asio::mutable_buffer b, Handler h);
  void start_write(asio::const_buffer b, Handler h);

  std::shared_ptr<detail::QuicCore> core_;
  std::shared_ptr<detail::QuicStreamState> st_;
};

class QuicConnection {
 public:
  explicit QuicConnection(std::shared_ptr<detail::QuicCore> core);
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;
  ~QuicConnection();

  // Opens a bidirectional stream; waits while the peer's stream limit is
  // reached. Fails with the connection's error text.
  asio::awaitable<Result<std::shared_ptr<QuicStream>, std::string>> open_stream();
  // The next bidirectional stream the other side opened.
  asio::awaitable<Result<std::shared_ptr<QuicStream>, std::string>> accept_stream();
  // Completes when the connection has closed, by either side or by the idle
  // time-out.
  asio::awaitable<void> wait_closed();

  QuicStats stats() const;
  std::chrono::nanoseconds rtt() const { return stats().rtt; }
  // The accepted-datagram count of `stats`; the one reading that is safe
  // from any thread (the direct carrier's liveness check runs on the
  // session's task).
  std::uint64_t datagrams_received() const;
  // The executor the connection lives on.
  asio::any_io_executor get_executor() const;
  bool is_closed() const;
  // Why the connection closed; empty while it is open or after `close`.
  std::string error() const;
  asio::ip::udp::endpoint remote() const;

  // Closes at once with CONNECTION_CLOSE (no error).
  void close();

  // Server side: one datagram read by the socket's owner.
  void receive_datagram(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from);

 private:
  std::shared_ptr<detail::QuicCore> core_;
};

// Connects to `peer` from `socket` with the pinned certificate, within
// timings.connect: "no answer over QUIC" when it passes, "another
// certificate than the one told" for any other certificate (or none), "the
// computer did not agree on velbrook/1" without that ALPN, else the
// library's text.
asio::awaitable<Result<std::shared_ptr<QuicConnection>, std::string>> quic_connect(
    asio::ip::udp::socket socket, asio::ip::udp::endpoint peer, std::vector<std::uint8_t> pin,
    QuicTimings timings = {}, QuicTransport transport = {});

// The computer's side of a connection, for the stand-in of the service
// program: a server session presenting the PEM certificate and key, with
// ALPN "velbrook/1" unless `alpn` is false.
struct QuicServerConfig {
  std::string certificate_pem;
  std::string key_pem;
  bool alpn = true;
  QuicTimings timings;
  QuicTransport transport;
};

// Starts the server side on the client's first datagram `initial` (from
// `from`); sends through `socket`, which the caller keeps reading.
Result<std::shared_ptr<QuicConnection>, std::string> accept_quic(
    std::shared_ptr<asio::ip::udp::socket> socket, std::span<const std::uint8_t> initial,
    const asio::ip::udp::endpoint& from, const QuicServerConfig& config);

}  // namespace velbrook::p2p

template <>
struct boost::system::is_error_code_enum<velbrook::p2p::QuicErrc> : std::true_type {};
