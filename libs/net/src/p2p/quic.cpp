// The QUIC connection core: one ngtcp2 connection, its GnuTLS session, its
// streams and the timer the library asks for.
//
// The driver pattern: datagrams go into ngtcp2_conn_read_pkt, then `flush`
// drains ngtcp2_conn_writev_stream until the library has nothing more or the
// send quantum is spent, then the one timer is armed at
// ngtcp2_conn_get_expiry. The library's callbacks only record (append
// received bytes, free acknowledged chunks, queue opened streams); handlers
// of waiting operations are always posted, never run inside a library call.
//
// Ownership duties from ngtcp2: stream data handed to writev_stream must stay
// where it is until acknowledged (acked_stream_data_offset reports it in
// increasing order without overlap), so the send side keeps fixed-size
// chunks that never move and frees whole chunks once acknowledged.
#include "velbrook/p2p/quic.h"

#include "velbrook/crypto.h"
#include "velbrook/p2p/sockets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

namespace velbrook::p2p {

using asio::ip::udp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completes with the error code inside a tuple instead of throwing. Waits that end by cancellation
// depend on this, because cancelling a timer is the normal way to wake them.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// TLS 1.3 only, the signature schemes in the order the direct path prefers,
// the three key-exchange groups; no middlebox compatibility mode in QUIC.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:"
    "+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EDDSA-ED25519:"
    "+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256:"
    "+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

// Unit of the send buffer: the first byte written to an empty stream already allocates 64 KiB. The
// receive side uses the same number as the point where it drops bytes already read.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kWrongCertificate = "another certificate than the one told";
constexpr std::string_view kNoAlpn = "the computer did not agree on velbrook/1";

// Nanoseconds of steady_clock. All times given to the library must come from this one clock, and
// arm_timer turns the library's expiry straight back into a steady_timer time point, so another
// clock here would make the timer fire at the wrong moment.
ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Maps the QuicErrc values to text. The one instance is the static in quic_category, and it is not
// deleted through the base class.
class QuicCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "velbrook.quic"; }
  std::string message(int v) const override {
    switch (static_cast<QuicErrc>(v)) {
      case QuicErrc::closed: return "the QUIC connection is closed";
      case QuicErrc::reset: return "the other side reset the stream";
      case QuicErrc::busy: return "another operation of this kind is pending";
    }
    // Reached only for a number outside the enum; the switch has no default, so the compiler can
    // warn when a new QuicErrc value lacks its text.
    return "QUIC error";
  }
};
#pragma GCC diagnostic pop

// Fills connection ids, stateless reset tokens and the library's own requests for randomness. It
// has no failure result because on_rand, one of its callers, has no way to report one.
void random_fill(std::uint8_t* p, std::size_t n) {
  if (!crypto::random_bytes(p, n)) {
    // The OS random source failing leaves nothing safe to do.
    __builtin_trap();
  }
}

}  // namespace

// Error categories are compared by identity, so every error_code made here must refer to this
// single static object.
const boost::system::error_category& quic_category() {
  static const QuicCategory c;
  return c;
}
// Lets a bare QuicErrc value be passed where an error_code is expected, as the calls of complete
// and post_handler do.
boost::system::error_code make_error_code(QuicErrc e) {
  return {static_cast<int>(e), quic_category()};
}

namespace detail {

// State of one bidirectional stream, shared by the core's map, the queue of streams not yet
// accepted and the application's handle, so it can outlive its entry in the map. The send offsets
// keep base <= acked <= sent <= end. With base 65536, acked 70000, sent 90000 and end 100000, one
// chunk is held, 20000 bytes are in flight and 10000 still wait for flush.
struct QuicStreamState {
  std::int64_t id = -1;
  // Receiving: bytes delivered by the library and not yet read.
  std::vector<std::uint8_t> rbuf;
  // Bytes of rbuf before this position are already read; try_read removes them in bulk.
  std::size_t rpos = 0;
  bool fin_in = false;
  bool reset_in = false;
  // Set while a read is pending. At most one read and one write can be pending per stream, and the
  // memory behind read_buf and write_buf must stay valid until the handler is called.
  std::optional<QuicStream::Handler> read_h;
  asio::mutable_buffer read_buf;
  // Sending: chunks of kChunk bytes that never move; `base` is the stream
  // offset of the first chunk's first byte.
  std::deque<std::unique_ptr<std::uint8_t[]>> chunks;
  std::uint64_t base = 0;
  std::uint64_t sent = 0;  // handed to the library
  std::uint64_t end = 0;   // written by the application
  std::uint64_t acked = 0;
  // Set by shutdown_send or when the handle goes away; later writes then fail with broken_pipe.
  // fin_sent follows once the library has taken the last byte together with the FIN.
  bool fin_wanted = false;
  bool fin_sent = false;
  bool blocked = false;     // flow control; cleared when the peer grants more
  bool write_shut = false;  // the library refuses more data
  bool closed = false;      // the library closed the stream
  std::optional<QuicStream::Handler> write_h;
  asio::const_buffer write_buf;

  // Also true when no byte is left but the FIN is still owed, so an empty or fully sent stream
  // gets its end marked. flush offers only streams for which this holds, so blocked and write_shut
  // are what keep it from choosing a stuck stream again and again.
  bool has_unsent() const {
    return !blocked && !write_shut && (sent < end || (fin_wanted && !fin_sent));
  }
};

// Holds the connection state and drives it. Its members are plain fields apart from the
// received-datagram counter, so everything else must run on the socket's executor. Pending waits
// capture a shared pointer to the core, which keeps it alive until they end; die makes them end.
class QuicCore : public std::enable_shared_from_this<QuicCore> {
 public:
  QuicCore(std::shared_ptr<udp::socket> socket, udp::endpoint remote, bool client,
           QuicTimings timings, QuicTransport transport)
      : ex_(socket->get_executor()), socket_(std::move(socket)), remote_(remote),
        client_(client), timings_(timings), transport_(transport), expiry_(ex_), changed_(ex_) {
    // This timer never runs out by itself: it serves as a condition variable. notify cancels its
    // waits, which wakes every waiter, and the expiry stays at the maximum, so it can be waited on
    // again.
    changed_.expires_at(asio::steady_timer::time_point::max());
    // The TLS helper asks for the connection through this hook, so it reads conn_ at call time;
    // the session is set up before conn_ exists. user_data is a raw pointer, so the core must stay
    // at one address.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<QuicCore*>(r->user_data)->conn_;
    };
    conn_ref_.user_data = this;
  }

  // The order matters: the connection refers to the TLS session and the session refers to the
  // credentials, so each is released before what it uses. The null checks cover a start that
  // failed half way.
  ~QuicCore() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
  }

  Result<void, std::string> start_client(std::vector<std::uint8_t> pin);
  Result<void, std::string> start_server(std::span<const std::uint8_t> initial,
                                         const QuicServerConfig& config);

  void start_reading();
  void on_datagram(std::span<const std::uint8_t> d, const udp::endpoint& from);
  void close_by_owner();

  // Waits for the next change of state (or cancellation).
  asio::awaitable<void> changed() { co_await changed_.async_wait(tuple_awaitable); }
  // Wakes only those waiting now and carries no reason, so a waiter must check the state before it
  // waits and again after it wakes.
  void notify() { changed_.cancel(); }

  bool handshake_done() const { return handshake_done_; }
  bool closed() const { return closed_; }
  const std::string& error() const { return error_; }
  const asio::any_io_executor& executor() const { return ex_; }
  const udp::endpoint& remote() const { return remote_; }

  Result<std::shared_ptr<QuicStreamState>, int> open_bidi();
  std::shared_ptr<QuicStreamState> pop_incoming();
  QuicStats stats() const;
  std::uint64_t datagrams_received() const { return datagrams_received_.load(std::memory_order_relaxed); }

  void start_read(const std::shared_ptr<QuicStreamState>& st, asio::mutable_buffer b,
                  QuicStream::Handler h);
  void start_write(const std::shared_ptr<QuicStreamState>& st, asio::const_buffer b,
                   QuicStream::Handler h);
  void cancel_read(const std::shared_ptr<QuicStreamState>& st);
  void cancel_write(const std::shared_ptr<QuicStreamState>& st);
  // Makes a cancellation of h's operation call `cancel` on the stream, while
  // both the connection and the stream are still there.
  void on_cancel(QuicStream::Handler& h, const std::shared_ptr<QuicStreamState>& st,
                 void (QuicCore::*cancel)(const std::shared_ptr<QuicStreamState>&));
  void shutdown_send(const std::shared_ptr<QuicStreamState>& st);
  void reset_stream(const std::shared_ptr<QuicStreamState>& st, std::uint64_t code);
  void release_stream(const std::shared_ptr<QuicStreamState>& st);

 private:
  Result<void, std::string> make_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                      std::uint32_t version, const ngtcp2_cid* original_dcid);
  void fill_callbacks(ngtcp2_callbacks& cb) const;
  void flush();
  void schedule_flush();
  // Sends `count` packets of `segment` bytes (the last may be shorter) in
  // one batch; false when the socket was full and the batch is held.
  bool send_packets(const std::uint8_t* p, std::size_t n, std::size_t segment, std::size_t count);
  void arm_timer();
  void on_expiry();
  void die(std::string text, bool send_close, int liberr = 0, std::uint64_t app_code = 0,
            bool app = false);
  void finish_all();
  void complete(std::optional<QuicStream::Handler>& h, error_code ec, std::size_t n);
  void try_read(QuicStreamState& st);
  // Runs the handler later, never inside the caller's frame.
  void post_handler(QuicStream::Handler h, error_code ec, std::size_t n) {
    // Two steps: the post leaves the current call stack, then the dispatch moves to the executor
    // bound to the handler, or ex_ if it has none. The target is read before h is moved into the
    // inner lambda.
    asio::post(ex_, [h = std::move(h), ec, n, ex = ex_]() mutable {
      auto target = asio::get_associated_executor(h, ex);
      asio::dispatch(target, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    });
  }
  void try_write(QuicStreamState& st);
  // Bytes the application may still hand over, counted over all streams together. With a send
  // window of 1000000 and 990000 bytes buffered, the next write takes at most 10000.
  std::size_t write_room() const {
    return buffered_ >= transport_.send_window ? 0 : transport_.send_window - buffered_;
  }
  std::string tls_failure_text(int rv) const;

  // The library's callbacks.
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                                 void* user, void* stream_user);
  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                      void* user, void* stream_user);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                             std::uint64_t code, void* user, void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size,
                             std::uint64_t code, void* user, void* stream_user);
  static int on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                       void* stream_user);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t cidlen, void* user);
  static int on_verify_certificate(gnutls_session_t session);

  // Gives null for streams the core does not track, such as unidirectional ones or those already
  // closed; the callbacks then return without doing anything.
  QuicStreamState* find(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  asio::any_io_executor ex_;
  std::shared_ptr<udp::socket> socket_;
  udp::endpoint remote_;
  bool client_;
  QuicTimings timings_;
  QuicTransport transport_;
  asio::steady_timer expiry_;
  asio::steady_timer changed_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  sockaddr_storage local_sa_{};
  sockaddr_storage remote_sa_{};
  ngtcp2_path path_{};
  // The exact certificate bytes the server must present; used by on_verify_certificate on the
  // client side.
  std::vector<std::uint8_t> pin_;
  // This flag and alpn_failed_ are set inside library callbacks, where the connection cannot be
  // ended, and are looked at once the library call has returned.
  bool pin_failed_ = false;
  bool alpn_failed_ = false;

  // Ordered by id, which the round robin in flush relies on. Entries leave in on_stream_close,
  // while handles may still hold the state.
  std::map<std::int64_t, std::shared_ptr<QuicStreamState>> streams_;
  std::deque<std::shared_ptr<QuicStreamState>> incoming_;
  std::int64_t last_written_ = -1;  // round robin among streams with data
  // Grows in try_write, shrinks in on_acked and, for bytes that will no longer be acknowledged, in
  // on_stream_close. It is what limits memory on the send side.
  std::uint64_t buffered_ = 0;      // written and not yet acknowledged, all streams

  bool handshake_done_ = false;
  bool closed_ = false;
  std::string error_;
  bool flush_posted_ = false;
  ngtcp2_tstamp armed_ = 0;  // expiry the timer waits for, 0 when none
  // True while a batch is held for a full socket. flush does nothing in that time, because held_
  // has room for just one batch.
  bool waiting_writable_ = false;
  std::vector<std::uint8_t> held_;  // a batch the full socket did not take
  std::size_t held_segment_ = 0;
  std::size_t held_count_ = 0;
  bool offload_ = true;  // segmentation offload, until the kernel refuses it
  static constexpr std::size_t kMaxBatch = 32;
  // Room for 32 packets of 1500 bytes, 48000 in all. flush caps each packet at 1500 and sends the
  // batch at 32 packets at the latest, so a write at the current position always fits.
  std::vector<std::uint8_t> batch_ = std::vector<std::uint8_t>(kMaxBatch * 1500);
  std::array<std::uint8_t, 65536> rbuf_{};

  std::uint64_t bytes_sent_ = 0, bytes_received_ = 0;
  std::uint64_t datagrams_sent_ = 0;
  // Read from other threads by the direct carrier's liveness check.
  std::atomic<std::uint64_t> datagrams_received_{0};
};

// ---------------------------------------------------------------- setup

void QuicCore::fill_callbacks(ngtcp2_callbacks& cb) const {
  // Callbacks left null count as absent for the library, so the structure must be cleared before
  // the chosen ones are set.
  std::memset(&cb, 0, sizeof cb);
  // The first keys are derived differently on each side: the client makes them when it starts, the
  // server when the client's first packet arrives. Retry packets are only ever received by a
  // client.
  if (client_) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_local_streams_bidi = on_extend_max_streams;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_connection_id;
}

// Builds the library's connection from ids the caller has chosen. original_dcid is read on the
// server side only, so the client passes null. The socket must already have a local address, since
// it becomes half of the path.
Result<void, std::string> QuicCore::make_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                              std::uint32_t version,
                                              const ngtcp2_cid* original_dcid) {
  error_code ec;
  auto local = socket_->local_endpoint(ec);
  if (ec) return fail(ec.message());
  std::memcpy(&local_sa_, local.data(), local.size());
  std::memcpy(&remote_sa_, remote_.data(), remote_.size());
  // path_ points into the two address members, and on_datagram passes it again with each datagram,
  // so they must live as long as the connection.
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
  path_.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
  path_.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());

  ngtcp2_callbacks cb;
  fill_callbacks(cb);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.initial_rtt = static_cast<ngtcp2_duration>(transport_.initial_rtt.count());
  // The packet size stays the library's default (and so its initial
  // congestion window): path MTU discovery can then grow it towards 1452.
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The windows promise the peer how much it may send before anything is read. try_read extends
  // them by what the application takes, so a slow reader holds the sender back instead of growing
  // rbuf without limit.
  params.initial_max_stream_data_bidi_local = transport_.stream_window;
  params.initial_max_stream_data_bidi_remote = transport_.stream_window;
  params.initial_max_stream_data_uni = transport_.stream_window;
  params.initial_max_data = transport_.connection_window;
  params.initial_max_streams_bidi = transport_.max_bidi_streams;
  params.initial_max_streams_uni = transport_.max_uni_streams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.idle).count());
  int rv;
  if (client_) {
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, version, &cb, &settings, &params,
                                nullptr, this);
  } else {
    // The client checks that the server repeats the destination id of its very first packet, so
    // the id from that packet has to be passed on here.
    params.original_dcid = *original_dcid;
    params.stateless_reset_token_present = 1;
    random_fill(params.stateless_reset_token, sizeof params.stateless_reset_token);
    rv = ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path_, version, &cb, &settings, &params,
                                nullptr, this);
  }
  if (rv != 0) {
    // Other methods and the destructor take a non-null conn_ as a usable connection, so a failed
    // creation must leave it null.
    conn_ = nullptr;
    return fail(std::string(ngtcp2_strerror(rv)));
  }
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(
                 std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.keep_alive).count()));
  return {};
}

namespace {
std::string gnutls_text(int rv) { return gnutls_strerror(rv); }
}  // namespace

// Sets up TLS, creates the connection and sends the first packet. An early return leaves the
// partly built objects to the destructor. Success means only that the handshake has begun: if the
// first flush fails, the core is closed with its error text and quic_connect finds that in its
// loop.
Result<void, std::string> QuicCore::start_client(std::vector<std::uint8_t> pin) {
  pin_ = std::move(pin);
  int rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv != 0) return fail(gnutls_text(rv));
  rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) {
    // Keeps the destructor from releasing a session that was not created.
    tls_ = nullptr;
    return fail(gnutls_text(rv));
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0)
    return fail(std::string("the TLS session could not be set up for QUIC"));
  if ((rv = gnutls_priority_set_direct(tls_, kPriority, nullptr)) != 0) return fail(gnutls_text(rv));
  if ((rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_)) != 0)
    return fail(gnutls_text(rv));
  // The ngtcp2 helper expects exactly this kind of pointer on the session, and
  // on_verify_certificate finds the core through it. Storing the core itself here would break
  // both.
  gnutls_session_set_ptr(tls_, &conn_ref_);
  // Replaces the usual chain check by the comparison with pin_, so pin_ must be set before the
  // handshake runs.
  gnutls_session_set_verify_function(tls_, on_verify_certificate);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kQuicAlpn.data())),
                      static_cast<unsigned>(kQuicAlpn.size())};
  if ((rv = gnutls_alpn_set_protocols(tls_, &alpn, 1, 0)) != 0) return fail(gnutls_text(rv));
  if ((rv = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, kQuicServerName.data(),
                                   kQuicServerName.size())) != 0)
    return fail(gnutls_text(rv));

  ngtcp2_cid dcid, scid;
  // The client picks a random destination id for its first packets; the server replaces it with an
  // id of its own once it answers.
  dcid.datalen = 18;
  random_fill(dcid.data, dcid.datalen);
  scid.datalen = 16;
  random_fill(scid.data, scid.datalen);
  auto made = make_conn(dcid, scid, NGTCP2_PROTO_VER_V1, nullptr);
  if (!made) return made;
  // Must come before the first flush, because writing the first packet already asks the TLS
  // session for its opening message.
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  enable_receive_offload(*socket_);
  start_reading();
  flush();
  return {};
}

// Builds the server side from the client's first datagram. The packet is checked before any TLS
// object is created, so a stray datagram costs little. The core does not read the socket on this
// side: later datagrams have to come in through on_datagram.
Result<void, std::string> QuicCore::start_server(std::span<const std::uint8_t> initial,
                                                 const QuicServerConfig& config) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, initial.data(), initial.size()) != 0)
    return fail(std::string("not the first packet of a QUIC connection"));
  int rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv != 0) return fail(gnutls_text(rv));
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(config.certificate_pem.data())),
                      static_cast<unsigned>(config.certificate_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(config.key_pem.data())),
                     static_cast<unsigned>(config.key_pem.size())};
  // Only a negative result is an error here, as GnuTLS may return a positive index on success; the
  // neighbouring calls report success as zero.
  if ((rv = gnutls_certificate_set_x509_key_mem(cred_, &cert, &key, GNUTLS_X509_FMT_PEM)) < 0)
    return fail(gnutls_text(rv));
  rv = gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) {
    tls_ = nullptr;
    return fail(gnutls_text(rv));
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0)
    return fail(std::string("the TLS session could not be set up for QUIC"));
  if ((rv = gnutls_priority_set_direct(tls_, kPriority, nullptr)) != 0) return fail(gnutls_text(rv));
  if ((rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_)) != 0)
    return fail(gnutls_text(rv));
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if (config.alpn) {
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kQuicAlpn.data())),
                        static_cast<unsigned>(kQuicAlpn.size())};
    // With the mandatory flag the handshake fails on the server if the client offers no matching
    // protocol; without config.alpn nothing is checked on this side.
    if ((rv = gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY)) != 0)
      return fail(gnutls_text(rv));
  }
  ngtcp2_cid scid;
  scid.datalen = 16;
  random_fill(scid.data, scid.datalen);
  // Names are from the sender's view: the client's source id is the destination of this side's
  // packets, and the client's destination id becomes the original one to repeat back.
  auto made = make_conn(hd.scid, scid, hd.version, &hd.dcid);
  if (!made) return made;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // Feeds the first datagram in the same way as later ones, passing remote_ so that the address
  // check lets it through. The answer is not sent here but by the flush this posts.
  on_datagram(initial, remote_);
  // Processing the first datagram may already have ended the connection, for example on a TLS
  // failure; the caller then gets that text instead of a dead connection.
  if (closed_) return fail(error_);
  return {};
}

// ---------------------------------------------------------------- I/O

void QuicCore::start_reading() {
  socket_->async_wait(udp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (self->closed_ || ec == asio::error::operation_aborted) return;
    // Take what is queued without waiting (datagrams the kernel coalesced
    // come split); one flush follows the whole batch.
    const auto each = [&](std::span<const std::uint8_t> d, const udp::endpoint& from) {
      self->on_datagram(d, from);
    };
    // The limit of 64 batches per wake-up gives timers and posted handlers a turn under a steady
    // stream of datagrams. closed_ is checked on each round because a datagram may end the
    // connection.
    for (int i = 0; i < 64 && !self->closed_; ++i)
      if (!receive_batch(*self->socket_, self->rbuf_, each)) break;
    // Receive errors (such as an ICMP error reported on the socket) are not
    // the connection's end.
    if (!self->closed_) self->start_reading();
  });
}

// Feeds one datagram to the library, whose callbacks run inside the read call. Fatal results end
// in die; otherwise a flush is posted, so that acknowledgements and answers go out and the timer
// is set anew.
void QuicCore::on_datagram(std::span<const std::uint8_t> d, const udp::endpoint& from) {
  if (closed_ || conn_ == nullptr) return;
  // Only the path's remote address speaks QUIC here; stray punch datagrams
  // and anything else are neither fed to the library nor counted.
  if (from != remote_) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, d.data(), d.size(), timestamp());
  if (rv == 0) {
    datagrams_received_.fetch_add(1, std::memory_order_relaxed);
    bytes_received_ += d.size();
  } else {
    switch (rv) {
      // The peer has already closed, so no close packet goes back. Its code and reason, if given,
      // become the error text: code 7 with reason "bye" reads as "(code 7: bye)".
      case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error cc;
        ngtcp2_conn_get_connection_close_error(conn_, &cc);
        std::string text = "the other side closed the QUIC connection";
        if (cc.error_code != 0 || cc.reasonlen != 0) {
          text += " (code " + std::to_string(cc.error_code);
          if (cc.reasonlen != 0)
            text += ": " + std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
          text += ")";
        }
        die(text, false);
        return;
      }
      case NGTCP2_ERR_DROP_CONN:
        die("the QUIC connection was dropped", false);
        return;
      case NGTCP2_ERR_CRYPTO:
        // A TLS failure still sends a close, so that the peer learns the alert instead of waiting
        // for its timeout.
        die(tls_failure_text(rv), true, rv);
        return;
      default:
        die(ngtcp2_strerror(rv), true, rv);
        return;
    }
  }
  // The read itself succeeded here; the flag was set by on_handshake_completed during the call.
  // The connection is ended only now, after the library has returned.
  if (alpn_failed_) {
    die(std::string(kNoAlpn), true, 0, 0x0120 /* no_application_protocol */, false);
    return;
  }
  schedule_flush();
}

// A wrong pin comes first, since the TLS error it causes would only say that the certificate was
// bad. Otherwise the text joins the library's error, the TLS error and the alert, as far as each
// is set.
std::string QuicCore::tls_failure_text(int rv) const {
  if (pin_failed_) return std::string(kWrongCertificate);
  int tls = ngtcp2_conn_get_tls_error(conn_);
  std::string text = std::string(ngtcp2_strerror(rv));
  if (tls != 0) text += ": " + gnutls_text(tls);
  if (auto alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    text += std::string(": TLS alert ") + (name != nullptr ? name : std::to_string(alert));
  }
  return text;
}

// Merges requests: many reads, writes and datagrams within one turn lead to a single flush. The
// flag is cleared before flush runs, so a request made during it posts a new one.
void QuicCore::schedule_flush() {
  if (flush_posted_ || closed_) return;
  flush_posted_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

// To the library these packets count as sent already, so a full socket must delay them, not
// discard them. True means the caller may write further packets; false means the batch is held and
// sending resumes from the write wait. Held packets are counted once they are really handed over.
bool QuicCore::send_packets(const std::uint8_t* p, std::size_t n, std::size_t segment,
                            std::size_t count) {
  auto ec = send_batch(*socket_, p, n, segment, remote_, offload_);
  if (ec == asio::error::would_block) {
    held_.assign(p, p + n);
    held_segment_ = segment;
    held_count_ = count;
    waiting_writable_ = true;
    socket_->async_wait(udp::socket::wait_write, [self = shared_from_this()](error_code wec) {
      self->waiting_writable_ = false;
      if (wec || self->closed_) return;
      // Moved out first because send_packets may find the socket full again and assign to held_,
      // which must not copy from its own storage.
      auto held = std::move(self->held_);
      self->held_.clear();
      if (self->send_packets(held.data(), held.size(), self->held_segment_, self->held_count_))
        self->flush();
    });
    return false;
  }
  // Other send errors lose the datagrams; QUIC's loss recovery covers it.
  datagrams_sent_ += count;
  bytes_sent_ += n;
  return true;
}

// Asks the library for packets until it has none or the send quantum is used up, fills them with
// stream data in turn, sends them in batches and sets the timer. It must not run while a batch is
// held, as packets would leave out of order and held_ would be overwritten.
void QuicCore::flush() {
  if (closed_ || conn_ == nullptr || waiting_writable_) return;
  const ngtcp2_tstamp ts = timestamp();
  // Room for the largest packet this side may send (path MTU probes are
  // that large); ordinary packets fill the size found for the path so far.
  const std::size_t payload =
      std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), 1500);
  const std::size_t full = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // A quantum of 12000 bytes with full packets of 1200 gives 10 packets in this run; the floor of
  // 1 ensures progress when the quantum is smaller than one packet. What remains waits for the
  // timer.
  const std::size_t max_packets =
      std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / full);
  std::size_t packets = 0;
  // Packets of the full size go out together in one batch; any other size
  // ends the batch it joins.
  std::size_t pos = 0, segment = 0, in_batch = 0;
  // Resetting the counters even after a failed send is right, because send_packets has copied the
  // batch by then.
  const auto send_out = [&]() -> bool {
    if (pos == 0) return true;
    const bool sent = send_packets(batch_.data(), pos, segment, in_batch);
    pos = segment = in_batch = 0;
    return sent;
  };
  for (;;) {
    // The next stream with something to send, round robin after the last.
    QuicStreamState* st = nullptr;
    if (!streams_.empty()) {
      // With streams 0, 4 and 8 and 4 written last, the search visits 8, then 0, then 4. The
      // starting value -1 leads to the lowest id. One full turn without a match leaves st null,
      // and the library then writes only its own frames.
      auto it = streams_.upper_bound(last_written_);
      for (std::size_t i = 0; i < streams_.size(); ++i, ++it) {
        if (it == streams_.end()) it = streams_.begin();
        if (it->second->has_unsent()) {
          st = it->second.get();
          break;
        }
      }
    }
    std::array<ngtcp2_vec, 4> vec{};
    std::size_t vcnt = 0;
    std::int64_t sid = -1;
    // Lets several streams share one packet: while there is room left the library answers
    // WRITE_MORE and expects the next call to continue in the same buffer, which holds because pos
    // moves only after a finished packet. A call without a stream finishes the packet.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::uint64_t vbytes = 0;
    if (st != nullptr) {
      sid = st->id;
      std::uint64_t off = st->sent;
      // Collects up to four pieces, as the unsent bytes may cross chunks. With base 65536, sent
      // 131000 and end 140000, the first piece is the last 72 bytes of chunk 0 and the second is
      // 8928 bytes from the start of chunk 1.
      while (off < st->end && vcnt < vec.size()) {
        const std::size_t index = static_cast<std::size_t>((off - st->base) / kChunk);
        const std::size_t within = static_cast<std::size_t>((off - st->base) % kChunk);
        const std::uint64_t chunk_end = st->base + (index + 1) * kChunk;
        const std::size_t len = static_cast<std::size_t>(std::min(chunk_end, st->end) - off);
        vec[vcnt].base = st->chunks[index].get() + within;
        vec[vcnt].len = len;
        ++vcnt;
        off += len;
        vbytes += len;
      }
      // The FIN may be offered only when the pieces reach the end of what was written; with more
      // than four pieces outstanding it waits for a later round.
      if (st->fin_wanted && off == st->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, batch_.data() + pos, payload,
                                            &ndatalen, flags, sid, vec.data(), vcnt, ts);
    // ndatalen stays -1 when no stream data was taken. This must run before the error check, since
    // WRITE_MORE is a negative result that still reports accepted bytes.
    if (st != nullptr && ndatalen >= 0) {
      st->sent += static_cast<std::uint64_t>(ndatalen);
      // The FIN counts as sent only if every offered byte was taken. If 9000 bytes were offered
      // and 1100 fitted, it is offered again with the rest. For a bare FIN both numbers are 0.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 &&
          static_cast<std::uint64_t>(ndatalen) == vbytes)
        st->fin_sent = true;
      last_written_ = st->id;
    }
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Takes the stream out of the round until on_extend_max_stream_data clears the flag;
          // without it the loop would pick the same stream forever. Other streams go on.
          st->blocked = true;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          // The library will not take data for this stream again, so the flag is not cleared, and
          // writers get a reset error.
          st->write_shut = true;
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          continue;
        default:
          die(ngtcp2_strerror(static_cast<int>(nwrite)), true, static_cast<int>(nwrite));
          return;
      }
    }
    // Nothing to send, or congestion control allows nothing more for now; an acknowledgement or
    // the timer starts the next flush.
    if (nwrite == 0) break;
    if (in_batch == 0) segment = static_cast<std::size_t>(nwrite);
    pos += static_cast<std::size_t>(nwrite);
    ++in_batch;
    ++packets;
    const bool last = packets >= max_packets;
    if (static_cast<std::size_t>(nwrite) != full || in_batch == kMaxBatch || last) {
      if (!send_out()) {
        // The timer is not set on this path: the flush after the socket becomes writable does it.
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        return;  // resumes once the socket takes the held batch
      }
    }
    if (last) break;
  }
  if (!send_out()) {
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    return;
  }
  // Must come before arm_timer, because it sets the library's pacing for the next packets, and the
  // expiry read there takes that into account.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

// Called at the end of a flush, when the library's expiry may have moved. At most one useful wait
// is pending, with its time in armed_.
void QuicCore::arm_timer() {
  if (closed_ || conn_ == nullptr) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    expiry_.cancel();
    armed_ = 0;
    return;
  }
  // A pending wait that ends no later stays: firing early only makes the
  // library find nothing due, and the timer is armed again after it.
  if (armed_ != 0 && armed_ <= expiry) return;
  armed_ = expiry;
  const auto at = asio::steady_timer::time_point(
      std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::nanoseconds(expiry)));
  expiry_.expires_at(at);
  expiry_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec) return;
    self->armed_ = 0;
    self->on_expiry();
  });
}

// Covers loss detection, delayed acknowledgements, keep-alive and the idle limit. After an
// ordinary expiry the flush sends what became due and arms the timer again.
void QuicCore::on_expiry() {
  if (closed_ || conn_ == nullptr) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    die("the QUIC connection was idle too long", false);
    return;
  }
  if (rv != 0) {
    die(ngtcp2_strerror(rv), true, rv);
    return;
  }
  flush();
}

// The one way a connection ends; the first call wins, and later ones change neither the text nor
// the state. The close packet has to be written before finish_all, which closes the client's
// socket.
void QuicCore::die(std::string text, bool send_close, int liberr, std::uint64_t app_code,
                    bool app) {
  if (closed_) return;
  if (send_close && conn_ != nullptr && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    // The order decides which code the peer sees: the owner's application code, then an explicit
    // transport code, then the TLS alert, then the code matching the library's error.
    if (app) {
      ngtcp2_connection_close_error_set_application_error(&cc, app_code, nullptr, 0);
    } else if (app_code != 0) {
      ngtcp2_connection_close_error_set_transport_error(&cc, app_code, nullptr, 0);
    } else if (liberr == NGTCP2_ERR_CRYPTO && ngtcp2_conn_get_tls_alert(conn_) != 0) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else if (liberr != 0) {
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
    }
    std::array<std::uint8_t, 1500> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &cc,
                                                timestamp());
    if (n > 0) {
      error_code ec;
      // Sent once and its failure ignored: a peer that misses it runs into its own idle timeout.
      socket_->send_to(asio::buffer(buf.data(), static_cast<std::size_t>(n)), remote_, 0, ec);
    }
  }
  closed_ = true;
  error_ = std::move(text);
  finish_all();
}

void QuicCore::close_by_owner() {
  if (closed_) return;
  // Uses application code 0 and leaves the error text empty, which is why open_stream and
  // accept_stream put their own words in place of an empty text.
  die("", true, 0, 0, true);
}

// Runs after closed_ is set, so each woken operation sees the final state. complete only posts the
// handlers, so none of them can change streams_ during this loop.
void QuicCore::finish_all() {
  expiry_.cancel();
  if (client_) {
    error_code ec;
    socket_->close(ec);  // the client owns its socket; this ends the reading
  }
  for (auto& [id, st] : streams_) {
    complete(st->read_h, QuicErrc::closed, 0);
    complete(st->write_h, QuicErrc::closed, 0);
  }
  notify();
}

// ---------------------------------------------------------------- streams

void QuicCore::complete(std::optional<QuicStream::Handler>& h, error_code ec, std::size_t n) {
  if (!h) return;
  QuicStream::Handler handler = std::move(*h);
  h.reset();
  handler.get_cancellation_slot().clear();
  post_handler(std::move(handler), ec, n);
}

// Completes the pending read if there is something to report, else leaves it waiting. Buffered
// data comes first, so bytes that arrived before a FIN, a reset or a close are still delivered.
void QuicCore::try_read(QuicStreamState& st) {
  if (!st.read_h) return;
  const std::size_t avail = st.rbuf.size() - st.rpos;
  if (avail > 0) {
    const std::size_t n = std::min(avail, st.read_buf.size());
    std::memcpy(st.read_buf.data(), st.rbuf.data() + st.rpos, n);
    st.rpos += n;
    if (st.rpos == st.rbuf.size()) {
      st.rbuf.clear();
      st.rpos = 0;
    } else if (st.rpos > kChunk) {
      // Erasing only after more than 64 KiB avoids moving the tail on every small read. With
      // 200000 bytes buffered and reads of 1000, nothing moves until rpos reaches 66000, and then
      // those 66000 bytes go at once.
      st.rbuf.erase(st.rbuf.begin(), st.rbuf.begin() + static_cast<std::ptrdiff_t>(st.rpos));
      st.rpos = 0;
    }
    if (conn_ != nullptr && !closed_ && !st.closed) {
      // The window is given back as the application takes the bytes.
      ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
    }
    complete(st.read_h, {}, n);
    return;
  }
  if (st.reset_in) return complete(st.read_h, QuicErrc::reset, 0);
  if (st.fin_in) return complete(st.read_h, asio::error::eof, 0);
  if (closed_) return complete(st.read_h, QuicErrc::closed, 0);
}

// Copies as much as the send window allows and completes with that number, which may be less than
// the buffer; the caller writes the rest again. A write that stays pending has copied nothing, so
// cancelling it with 0 bytes is exact.
void QuicCore::try_write(QuicStreamState& st) {
  if (!st.write_h) return;
  if (closed_) return complete(st.write_h, QuicErrc::closed, 0);
  if (st.reset_in || st.write_shut) return complete(st.write_h, QuicErrc::reset, 0);
  if (st.fin_wanted) return complete(st.write_h, asio::error::broken_pipe, 0);
  std::size_t n = std::min(st.write_buf.size(), write_room());
  // An empty buffer passes this test and completes with 0 instead of waiting.
  if (n == 0 && st.write_buf.size() != 0) return;  // waits for acknowledgements
  const auto* src = static_cast<const std::uint8_t*>(st.write_buf.data());
  std::size_t left = n;
  while (left > 0) {
    const std::size_t within = static_cast<std::size_t>((st.end - st.base) % kChunk);
    const std::size_t index = static_cast<std::size_t>((st.end - st.base) / kChunk);
    // A new chunk is needed exactly when end sits on a chunk border. With base 0, end 65000 and
    // 1000 bytes to store, 536 fill chunk 0 and 464 start chunk 1. The chunks' memory stays in
    // place when the deque grows.
    if (index == st.chunks.size()) st.chunks.push_back(std::make_unique<std::uint8_t[]>(kChunk));
    const std::size_t take = std::min(left, kChunk - within);
    std::memcpy(st.chunks[index].get() + within, src, take);
    src += take;
    left -= take;
    st.end += take;
  }
  buffered_ += n;
  complete(st.write_h, {}, n);
  schedule_flush();
}

// A second read while one is pending is refused with busy, and the first goes on undisturbed. The
// cancellation hook is set before try_read, because an immediate completion has to clear it again.
void QuicCore::start_read(const std::shared_ptr<QuicStreamState>& st, asio::mutable_buffer b,
                          QuicStream::Handler h) {
  if (st->read_h) {
    post_handler(std::move(h), QuicErrc::busy, 0);
    return;
  }
  on_cancel(h, st, &QuicCore::cancel_read);
  st->read_h = std::move(h);
  st->read_buf = b;
  // A read into an empty buffer completes at once, whether or not data is there.
  if (b.size() == 0) return complete(st->read_h, {}, 0);
  try_read(*st);
  if (!st->read_h) schedule_flush();  // a window update may be due
}

void QuicCore::start_write(const std::shared_ptr<QuicStreamState>& st, asio::const_buffer b,
                           QuicStream::Handler h) {
  if (st->write_h) {
    post_handler(std::move(h), QuicErrc::busy, 0);
    return;
  }
  on_cancel(h, st, &QuicCore::cancel_write);
  st->write_h = std::move(h);
  st->write_buf = b;
  try_write(*st);
}

void QuicCore::on_cancel(QuicStream::Handler& h, const std::shared_ptr<QuicStreamState>& st,
                         void (QuicCore::*cancel)(const std::shared_ptr<QuicStreamState>&)) {
  auto slot = h.get_cancellation_slot();
  if (!slot.is_connected()) return;
  // The pointers are weak so that a cancellation slot held by the caller keeps neither the
  // connection nor the stream alive; if either is gone, cancelling does nothing.
  slot.assign([weak = std::weak_ptr<QuicCore>(shared_from_this()),
               wst = std::weak_ptr<QuicStreamState>(st), cancel](asio::cancellation_type) {
    auto core = weak.lock();
    auto s = wst.lock();
    if (core && s) ((*core).*cancel)(s);
  });
}

void QuicCore::cancel_read(const std::shared_ptr<QuicStreamState>& st) {
  complete(st->read_h, asio::error::operation_aborted, 0);
}
void QuicCore::cancel_write(const std::shared_ptr<QuicStreamState>& st) {
  complete(st->write_h, asio::error::operation_aborted, 0);
}

// Written bytes still go out first: the FIN is attached by flush only behind the last of them.
void QuicCore::shutdown_send(const std::shared_ptr<QuicStreamState>& st) {
  if (st->fin_wanted) return;
  st->fin_wanted = true;
  schedule_flush();
}

// Gives up both directions at once. Setting write_shut stops flush from offering the unsent bytes.
void QuicCore::reset_stream(const std::shared_ptr<QuicStreamState>& st, std::uint64_t code) {
  if (closed_ || conn_ == nullptr || st->closed) return;
  ngtcp2_conn_shutdown_stream(conn_, st->id, code);
  st->write_shut = true;
  schedule_flush();
}

void QuicCore::release_stream(const std::shared_ptr<QuicStreamState>& st) {
  // The handle is gone: finish sending what was written, stop receiving.
  if (closed_ || conn_ == nullptr || st->closed) return;
  if (!st->fin_wanted) st->fin_wanted = true;
  // Tells the peer to stop sending, which is pointless once its FIN or reset has arrived.
  if (!st->fin_in && !st->reset_in) ngtcp2_conn_shutdown_stream_read(conn_, st->id, 0);
  schedule_flush();
}

// Hands back the library's number instead of text, so open_stream can tell "no stream allowed
// yet", which is worth waiting for, from real errors. conn_ must exist.
Result<std::shared_ptr<QuicStreamState>, int> QuicCore::open_bidi() {
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv != 0) return velbrook::fail(rv);
  auto st = std::make_shared<QuicStreamState>();
  st->id = id;
  streams_[id] = st;
  return st;
}

std::shared_ptr<QuicStreamState> QuicCore::pop_incoming() {
  if (incoming_.empty()) return nullptr;
  auto st = incoming_.front();
  incoming_.pop_front();
  return st;
}

QuicStats QuicCore::stats() const {
  QuicStats s;
  s.bytes_sent = bytes_sent_;
  s.bytes_received = bytes_received_;
  s.datagrams_sent = datagrams_sent_;
  s.datagrams_received = datagrams_received();
  if (conn_ != nullptr) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    s.rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
    // The library uses the maximum value for "not measured yet"; it is reported as 0.
    s.min_rtt = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
    s.latest_rtt = std::chrono::nanoseconds(cs.latest_rtt);
    s.cwnd = cs.cwnd;
    s.max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  }
  return s;
}

// ---------------------------------------------------------------- callbacks

int QuicCore::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<QuicCore*>(user);
  if (self->client_) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(self->tls_, &proto) != 0 ||
        std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kQuicAlpn) {
      // Acted on once the library call returns.
      self->alpn_failed_ = true;
      return 0;
    }
  }
  self->handshake_done_ = true;
  self->notify();
  return 0;
}

int QuicCore::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                  std::uint64_t, const std::uint8_t* data, std::size_t len,
                                  void* user, void*) {
  auto* self = static_cast<QuicCore*>(user);
  QuicStreamState* st = self->find(id);
  if (st == nullptr) return 0;
  st->rbuf.insert(st->rbuf.end(), data, data + len);
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) st->fin_in = true;
  // Completes a waiting read straight from rbuf; the handler itself is posted and runs after the
  // library call.
  self->try_read(*st);
  return 0;
}

// Frees memory and window. With base 0 and an acknowledgement up to 70000, chunk 0 is released and
// base becomes 65536; the chunk up to 131072 stays until all of it is acknowledged.
int QuicCore::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                       void* user, void*) {
  auto* self = static_cast<QuicCore*>(user);
  QuicStreamState* st = self->find(id);
  if (st == nullptr) return 0;
  st->acked = std::max(st->acked, offset + len);
  // The minimum keeps the unsigned counter from wrapping below zero.
  self->buffered_ -= std::min(self->buffered_, len);
  // Whole chunks below the acknowledged offset are no longer referenced.
  while (!st->chunks.empty() && st->base + kChunk <= st->acked) {
    st->chunks.pop_front();
    st->base += kChunk;
  }
  // Room in the send window: waiting writers of every stream may go on.
  for (auto& [sid, s] : self->streams_) self->try_write(*s);
  return 0;
}

int QuicCore::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto* self = static_cast<QuicCore*>(user);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // unidirectional streams are not used
  auto st = std::make_shared<QuicStreamState>();
  st->id = id;
  self->streams_[id] = st;
  self->incoming_.push_back(st);
  self->notify();
  return 0;
}

int QuicCore::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                              void* user, void*) {
  auto* self = static_cast<QuicCore*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto st = it->second;
  // From here on new reads and writes complete at once, since either fin_in or reset_in is set and
  // so is write_shut. That matters because finish_all no longer reaches a stream that has left the
  // map.
  st->closed = true;
  self->buffered_ -= std::min(self->buffered_, st->end - st->acked);
  // A stream that ended without a FIN was cut off; marking it as reset keeps a reader from waiting
  // forever or taking the data for complete.
  if (!st->fin_in) st->reset_in = true;
  self->try_read(*st);
  st->write_shut = true;
  self->try_write(*st);
  self->streams_.erase(it);
  // Returns the credit for a stream the peer opened, so that it may open another. Streams opened
  // here count against the peer's limit instead.
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(self->conn_, id))
    ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
  return 0;
}

int QuicCore::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t,
                              void* user, void*) {
  auto* self = static_cast<QuicCore*>(user);
  if (QuicStreamState* st = self->find(id)) {
    st->reset_in = true;
    self->try_read(*st);
  }
  return 0;
}

// Wakes open_stream, which waits here when the peer's stream limit was reached.
int QuicCore::on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  static_cast<QuicCore*>(user)->notify();
  return 0;
}

int QuicCore::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                        void*) {
  auto* self = static_cast<QuicCore*>(user);
  // No flush is requested here; the one on_datagram posts after the library call picks the stream
  // up.
  if (QuicStreamState* st = self->find(id)) st->blocked = false;
  return 0;
}

void QuicCore::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_fill(dest, len);
}

int QuicCore::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t cidlen, void*) {
  cid->datalen = cidlen;
  random_fill(cid->data, cidlen);
  random_fill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// Called by GnuTLS during the client's handshake. A non-zero result fails it, and pin_failed_ lets
// tls_failure_text name the cause.
int QuicCore::on_verify_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<QuicCore*>(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  // Only the end-entity certificate's bytes count; no chain, name or date is
  // looked at. An empty pin matches nothing.
  const bool same = certs != nullptr && count > 0 && !self->pin_.empty() &&
                    certs[0].size == self->pin_.size() &&
                    std::memcmp(certs[0].data, self->pin_.data(), self->pin_.size()) == 0;
  if (!same) {
    self->pin_failed_ = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

}  // namespace detail

// ---------------------------------------------------------------- handles

QuicStream::QuicStream(std::shared_ptr<detail::QuicCore> core,
                       std::shared_ptr<detail::QuicStreamState> st)
    : core_(std::move(core)), st_(std::move(st)) {}

// The handle also keeps the core alive, so this works after the QuicConnection is gone;
// release_stream then returns at once because the core is closed.
QuicStream::~QuicStream() {
  if (core_) core_->release_stream(st_);
}

QuicStream::executor_type QuicStream::get_executor() const { return core_->executor(); }
std::int64_t QuicStream::id() const { return st_->id; }
void QuicStream::shutdown_send() { core_->shutdown_send(st_); }
void QuicStream::reset(std::uint64_t code) { core_->reset_stream(st_, code); }
void QuicStream::start_read(asio::mutable_buffer b, Handler h) {
  core_->start_read(st_, b, std::move(h));
}
void QuicStream::start_write(asio::const_buffer b, Handler h) {
  core_->start_write(st_, b, std::move(h));
}

QuicConnection::QuicConnection(std::shared_ptr<detail::QuicCore> core) : core_(std::move(core)) {}
// Dropping the connection handle closes the connection even if stream handles remain; their
// pending operations end with the closed error.
QuicConnection::~QuicConnection() { core_->close_by_owner(); }

// Tries first and waits only when the peer's stream limit blocks it. Each wake-up starts from the
// top, because notify also reports other changes, such as a close.
asio::awaitable<Result<std::shared_ptr<QuicStream>, std::string>> QuicConnection::open_stream() {
  auto core = core_;
  for (;;) {
    if (core->closed()) co_return fail(core->error().empty() ? "the QUIC connection is closed"
                                                             : core->error());
    auto st = core->open_bidi();
    if (st) co_return std::make_shared<QuicStream>(core, *st);
    if (st.error() != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(std::string(ngtcp2_strerror(st.error())));
    co_await core->changed();
    // changed returns normally both after notify and after a cancellation, so the coroutine's own
    // state has to tell them apart.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return fail(std::string("cancelled"));
  }
}

asio::awaitable<Result<std::shared_ptr<QuicStream>, std::string>> QuicConnection::accept_stream() {
  auto core = core_;
  for (;;) {
    // Queued streams are handed out before the closed state is looked at, so those the peer opened
    // before a close are not lost.
    if (auto st = core->pop_incoming()) co_return std::make_shared<QuicStream>(core, st);
    if (core->closed()) co_return fail(core->error().empty() ? "the QUIC connection is closed"
                                                             : core->error());
    co_await core->changed();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return fail(std::string("cancelled"));
  }
}

asio::awaitable<void> QuicConnection::wait_closed() {
  auto core = core_;
  while (!core->closed()) {
    co_await core->changed();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;
  }
}

QuicStats QuicConnection::stats() const { return core_->stats(); }
std::uint64_t QuicConnection::datagrams_received() const { return core_->datagrams_received(); }
asio::any_io_executor QuicConnection::get_executor() const { return core_->executor(); }
bool QuicConnection::is_closed() const { return core_->closed(); }
std::string QuicConnection::error() const { return core_->error(); }
udp::endpoint QuicConnection::remote() const { return core_->remote(); }
void QuicConnection::close() { core_->close_by_owner(); }
void QuicConnection::receive_datagram(std::span<const std::uint8_t> d, const udp::endpoint& from) {
  core_->on_datagram(d, from);
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>, std::string>> quic_connect(
    udp::socket socket, udp::endpoint peer, std::vector<std::uint8_t> pin, QuicTimings timings,
    QuicTransport transport) {
  error_code ec;
  // The receive loop and the send path rely on would_block to stop; a blocking socket would hold
  // up the whole executor.
  socket.non_blocking(true, ec);
  auto sock = std::make_shared<udp::socket>(std::move(socket));
  auto core = std::make_shared<detail::QuicCore>(sock, peer, true, timings, transport);
  // From here the handle owns the connection: any early return closes it.
  auto conn = std::make_shared<QuicConnection>(core);
  if (auto started = core->start_client(std::move(pin)); !started) co_return fail(started.error());

  asio::steady_timer deadline(core->executor());
  deadline.expires_after(timings.connect);
  // Each wake-up checks both flags, since notify is also called for new streams. The deadline is
  // set once before the loop, so such wake-ups do not extend the total time.
  while (!core->handshake_done() && !core->closed()) {
    auto r = co_await (core->changed() || deadline.async_wait(tuple_awaitable));
    // Returning drops conn, which closes the connection and its socket.
    if (r.index() == 1) co_return fail(std::string("no answer over QUIC"));
  }
  if (core->closed()) co_return fail(core->error());
  co_return conn;
}

// Returns before the handshake is done; an error means that the first datagram was not accepted or
// the setup failed. Further datagrams have to be passed to receive_datagram, as nothing here reads
// the shared socket.
Result<std::shared_ptr<QuicConnection>, std::string> accept_quic(
    std::shared_ptr<udp::socket> socket, std::span<const std::uint8_t> initial,
    const udp::endpoint& from, const QuicServerConfig& config) {
  error_code ec;
  socket->non_blocking(true, ec);
  auto core = std::make_shared<detail::QuicCore>(std::move(socket), from, false, config.timings,
                                                 config.transport);
  auto conn = std::make_shared<QuicConnection>(core);
  if (auto started = core->start_server(initial, config); !started) return fail(started.error());
  return conn;
}

}  // namespace velbrook::p2p
