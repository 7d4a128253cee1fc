#include "velbrook/p2p/quic.h"
#include "velbrook/p2p/sockets.h"

#include "velbrook/crypto.h"
#include "velbrook/peers/quic_server.h"

#include "p2p_support.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace velbrook::p2p {
namespace {

using testing::ep;
using testing::run;
using testing::udp;
using namespace boost::asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The QUIC peer process: started with a certificate, killed by its pid.
class PeerProcess {
 public:
  PeerProcess(const std::filesystem::path& dir, const peers::Certificate& cert,
              const std::string& bind, bool alpn) {
    std::ofstream(dir / "cert.pem") << cert.certificate_pem;
    std::ofstream(dir / "key.pem") << cert.key_pem;
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {VELBROOK_QUIC_PEER, "--cert", (dir / "cert.pem").string(),
                                     "--key", (dir / "key.pem").string(), "--bind", bind};
    if (!alpn) args.push_back("--no-alpn");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The peer prints "port N" once it is bound.
    pollfd p{out[0], POLLIN, 0};
    std::string line;
    while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0) {
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "port %u", &port) == 1) port_ = static_cast<unsigned short>(port);
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  unsigned short port() const { return port_; }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

class P2pQuic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = peers::make_self_signed();
    ASSERT_TRUE(c.has_value()) << c.error();
    cert_ = new peers::Certificate(std::move(*c));
  }
  static void TearDownTestSuite() {
    delete cert_;
    cert_ = nullptr;
  }
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velbrook-quic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<PeerProcess> start_peer(const std::string& bind, bool alpn = true) {
    auto p = std::make_unique<PeerProcess>(dir_, *cert_, bind, alpn);
    EXPECT_NE(p->port(), 0) << "the QUIC peer did not start";
    return p;
  }

  static udp::socket client_socket(asio::io_context& io, const udp::endpoint& peer) {
    udp::socket s(io);
    s.open(peer.protocol());
    s.bind(udp::endpoint(peer.address(), 0));
    return s;
  }

  static peers::Certificate* cert_;
  std::filesystem::path dir_;
};
peers::Certificate* P2pQuic::cert_ = nullptr;

std::array<std::uint8_t, 32> sha256(const std::vector<std::uint8_t>& d) {
  std::array<std::uint8_t, 32> h{};
  crypto::sha256(d.data(), d.size(), nullptr, 0, h.data());
  return h;
}

struct Moved {
  std::string error;
  std::vector<std::uint8_t> back;
  QuicStats stats;
};

// Writes `data` on one stream, finishes it, and reads the echo to its end.
asio::awaitable<Moved> echo_through(udp::socket socket, udp::endpoint peer,
                                    std::vector<std::uint8_t> pin,
                                    const std::vector<std::uint8_t>& data) {
  Moved m;
  auto conn = co_await quic_connect(std::move(socket), peer, std::move(pin));
  if (!conn) {
    m.error = conn.error();
    co_return m;
  }
  auto s = co_await (*conn)->open_stream();
  if (!s) {
    m.error = s.error();
    co_return m;
  }
  auto stream = *s;
  auto writer = [&]() -> asio::awaitable<boost::system::error_code> {
    // Uneven pieces, so that writes straddle the send buffer's chunks.
    std::size_t off = 0, piece = 1;
    while (off < data.size()) {
      const std::size_t n = std::min(piece, data.size() - off);
      auto [ec, w] = co_await asio::async_write(*stream, asio::buffer(data.data() + off, n),
                                                tuple_awaitable);
      if (ec) co_return ec;
      off += w;
      piece = piece * 7 % 100003 + 1;
    }
    stream->shutdown_send();
    co_return boost::system::error_code{};
  };
  auto reader = [&]() -> asio::awaitable<boost::system::error_code> {
    std::vector<std::uint8_t> buf(50000);
    for (;;) {
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), tuple_awaitable);
      m.back.insert(m.back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec == asio::error::eof) co_return boost::system::error_code{};
      if (ec) co_return ec;
    }
  };
  auto [wec, rec] = co_await (writer() && reader());
  if (wec) m.error = "write: " + wec.message();
  if (rec) m.error = "read: " + rec.message();
  // Path MTU discovery runs on its own timer; give it a moment to finish.
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 100 && (*conn)->stats().max_udp_payload <= 1200; ++i) {
    t.expires_after(20ms);
    co_await t.async_wait(tuple_awaitable);
  }
  m.stats = (*conn)->stats();
  co_return m;
}

class P2pQuicFamilies : public P2pQuic, public ::testing::WithParamInterface<const char*> {};

TEST_P(P2pQuicFamilies, FiveMegabytesEachWayArriveIntact) {
  const std::string address = GetParam();
  if (address == "::1" && !testing::have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  auto peer = start_peer(address);
  std::vector<std::uint8_t> data(5 * 1024 * 1024);
  ASSERT_TRUE(crypto::random_bytes(data.data(), data.size()));
  asio::io_context io;
  const auto to = ep(address, peer->port());
  auto m = run(io, [&] { return echo_through(client_socket(io, to), to, cert_->der, data); });
  ASSERT_EQ(m.error, "");
  ASSERT_EQ(m.back.size(), data.size());
  EXPECT_EQ(sha256(m.back), sha256(data));
  EXPECT_GT(m.stats.datagrams_received, 1000u);
  EXPECT_GT(m.stats.bytes_sent, data.size());
  EXPECT_GT(m.stats.rtt.count(), 0);
  EXPECT_LT(m.stats.rtt, std::chrono::milliseconds(333));  // measured, not the initial guess
  // Path MTU discovery grew the packets past the initial 1200 bytes.
  EXPECT_GT(m.stats.max_udp_payload, 1200u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, P2pQuicFamilies, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& param_info) {
                           return std::string(param_info.param) == "::1" ? "v6" : "v4";
                         });

TEST_F(P2pQuic, RefusedConnectionsAndTheirTexts) {
  auto peer = start_peer("127.0.0.1");
  auto bare = start_peer("127.0.0.1", false);
  auto changed = cert_->der;
  changed[changed.size() / 2] ^= 0x01;
  auto longer = cert_->der;
  longer.push_back(0);
  struct Case {
    const char* name;
    unsigned short port;
    std::vector<std::uint8_t> pin;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one byte changed", peer->port(), changed, "another certificate than the one told"},
      {"one byte longer", peer->port(), longer, "another certificate than the one told"},
      {"empty pin", peer->port(), {}, "another certificate than the one told"},
      {"no ALPN", bare->port(), cert_->der, "the computer did not agree on velbrook/1"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    const auto to = ep("127.0.0.1", c.port);
    const std::vector<std::uint8_t> one = {1};
    auto m = run(io, [&] { return echo_through(client_socket(io, to), to, c.pin, one); });
    EXPECT_EQ(m.error, c.want) << c.name;
  }
}

TEST_F(P2pQuic, SilentPeerMeansNoAnswerAtTheDeadline) {
  asio::io_context io;
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto to = silent.local_endpoint();
  const auto start = std::chrono::steady_clock::now();
  auto r = run(io, [&]() -> asio::awaitable<Result<std::shared_ptr<QuicConnection>, std::string>> {
    co_return co_await quic_connect(client_socket(io, to), to, cert_->der,
                                    QuicTimings{.connect = 300ms});
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no answer over QUIC");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST_F(P2pQuic, NoIpv6SocketMeansNoIpv6Path) {
  asio::io_context io;
  auto sockets = PathSockets::open(io.get_executor());
  ASSERT_TRUE(sockets.has_value());
  auto v4 = std::move(*sockets).take_for(ep("127.0.0.1", 9));
  ASSERT_TRUE(v4.has_value());
  EXPECT_TRUE(v4->is_open());
  EXPECT_EQ(v4->local_endpoint().protocol(), udp::v4());
}

// Against the in-process server: a read raced against a short deadline,
// datagrams from another address that must not count, late punch datagrams
// from the computer's port that must not upset the connection, and the
// close of the connection ending a pending read.
TEST_F(P2pQuic, CountsOnlyTheRemoteDatagramsAndEndsReadsOnClose) {
  asio::io_context io;
  QuicServerConfig cfg{.certificate_pem = cert_->certificate_pem, .key_pem = cert_->key_pem};
  std::shared_ptr<QuicConnection> server_side;
  peers::QuicServer server(io.get_executor(), ep("127.0.0.1", 0), cfg,
                           [&](std::shared_ptr<QuicConnection> c) -> asio::awaitable<void> {
                             server_side = c;
                             co_await peers::echo_connection(c);
                           });
  ASSERT_TRUE(server.start());
  const auto to = server.local_endpoint();
  auto sock = client_socket(io, to);
  const auto client_at = sock.local_endpoint();
  struct Out {
    std::string error;
    bool deadline_first = false;
    std::uint64_t before = 0, after = 0;
    boost::system::error_code on_close;
    std::string echoed;
  };
  auto out = run(io, [&]() -> asio::awaitable<Out> {
    Out o;
    auto conn = co_await quic_connect(std::move(sock), to, cert_->der);
    if (!conn) {
      o.error = conn.error();
      co_return o;
    }
    auto s = co_await (*conn)->open_stream();
    if (!s) {
      o.error = s.error();
      co_return o;
    }
    std::array<std::uint8_t, 16> buf{};
    asio::steady_timer t(io, 50ms);
    auto r = co_await ((*s)->async_read_some(asio::buffer(buf), tuple_awaitable) ||
                       t.async_wait(tuple_awaitable));
    o.deadline_first = r.index() == 1;

    // Let the handshake's last packets settle, then send strays.
    t.expires_after(100ms);
    co_await t.async_wait(tuple_awaitable);
    o.before = (*conn)->stats().datagrams_received;
    udp::socket stray(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::array<std::uint8_t, 1200> junk{};
    for (int i = 0; i < 20; ++i) stray.send_to(asio::buffer(junk), client_at);
    t.expires_after(50ms);
    co_await t.async_wait(tuple_awaitable);
    o.after = (*conn)->stats().datagrams_received;

    // Late punch datagrams from the computer's own port do not upset the
    // connection: the echo still works afterwards.
    std::array<std::uint8_t, 29> punch{0x01, 'v', 'b', 'p', 0x01};
    for (int i = 0; i < 5; ++i) server.socket()->send_to(asio::buffer(punch), client_at);
    const std::string ping = "ping";
    co_await asio::async_write(**s, asio::buffer(ping), tuple_awaitable);
    std::string back(4, '\0');
    auto [pec, pn] = co_await asio::async_read(**s, asio::buffer(back), tuple_awaitable);
    o.echoed = pec ? pec.message() : back;

    // A read pending while the connection closes ends with an error.
    asio::steady_timer closer(io, 20ms);
    closer.async_wait([&](boost::system::error_code) { (*conn)->close(); });
    auto [ec, n] = co_await (*s)->async_read_some(asio::buffer(buf), tuple_awaitable);
    o.on_close = ec;
    server.stop();
    co_return o;
  });
  ASSERT_EQ(out.error, "");
  EXPECT_TRUE(out.deadline_first);
  EXPECT_LT(out.after - out.before, 20u);
  EXPECT_EQ(out.echoed, "ping");
  EXPECT_EQ(out.on_close, make_error_code(QuicErrc::closed));
}

}  // namespace
}  // namespace velbrook::p2p

namespace velbrook::p2p {
namespace {

// The computer's side in this process, on the test's io_context.
struct InProcessServer {
  InProcessServer(asio::io_context& io, const peers::Certificate& cert,
                  peers::QuicServer::Handler handler = peers::echo_connection)
      : server(io.get_executor(), ep("127.0.0.1", 0),
               QuicServerConfig{.certificate_pem = cert.certificate_pem, .key_pem = cert.key_pem},
               std::move(handler)) {
    started = server.start().has_value();
  }
  peers::QuicServer server;
  bool started = false;
};

udp::socket loopback_socket(asio::io_context& io) {
  return udp::socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

TEST(P2pQuicPin, TheToldCertificateIsAcceptedWhateverItsNameAndDates) {
  struct Case {
    const char* name;
    std::string common_name;
    bool expired;
  };
  const Case cases[] = {{"other name", "elsewhere.example", false},
                        {"expired", "velbrook", true}};
  for (const auto& c : cases) {
    auto cert = peers::make_self_signed(c.common_name, c.expired);
    ASSERT_TRUE(cert.has_value()) << cert.error();
    asio::io_context io;
    InProcessServer srv(io, *cert);
    ASSERT_TRUE(srv.started);
    const auto to = srv.server.local_endpoint();
    const std::vector<std::uint8_t> data = {1, 2, 3};
    auto m = run(io, [&]() -> asio::awaitable<Moved> {
      auto r = co_await echo_through(loopback_socket(io), to, cert->der, data);
      srv.server.stop();
      co_return r;
    });
    EXPECT_EQ(m.error, "") << c.name;
    EXPECT_EQ(m.back, data) << c.name;
  }
}

// The computer opens the carrier stream: the client accepts it and reads
// to its clean end.
TEST(P2pQuicStreams, StreamsTheComputerOpensAreAccepted) {
  auto cert = peers::make_self_signed();
  ASSERT_TRUE(cert.has_value());
  asio::io_context io;
  const std::string hello = "carrier stream";
  InProcessServer srv(io, *cert, [&](std::shared_ptr<QuicConnection> c) -> asio::awaitable<void> {
    auto s = co_await c->open_stream();
    if (!s) co_return;
    co_await asio::async_write(**s, asio::buffer(hello), tuple_awaitable);
    (*s)->shutdown_send();
    co_await c->wait_closed();
  });
  ASSERT_TRUE(srv.started);
  const auto to = srv.server.local_endpoint();
  auto got = run(io, [&]() -> asio::awaitable<std::string> {
    std::string text;
    auto conn = co_await quic_connect(loopback_socket(io), to, cert->der);
    if (!conn) co_return "connect: " + conn.error();
    asio::steady_timer t(io, 2s);
    auto r = co_await ((*conn)->accept_stream() || t.async_wait(tuple_awaitable));
    if (r.index() == 1) co_return std::string("no stream");
    auto s = std::get<0>(std::move(r));
    if (!s) co_return "accept: " + s.error();
    std::array<char, 64> buf{};
    for (;;) {
      auto [ec, n] = co_await (*s)->async_read_some(asio::buffer(buf), tuple_awaitable);
      text.append(buf.data(), n);
      if (ec == asio::error::eof) break;
      if (ec) co_return "read: " + ec.message();
    }
    srv.server.stop();
    co_return text;
  });
  EXPECT_EQ(got, hello);
}

// Keep-alives hold a quiet connection open past the idle time-out; without
// them it closes with its own text.
TEST(P2pQuicIdle, KeepAlivesHoldAQuietConnectionOpen) {
  auto cert = peers::make_self_signed();
  ASSERT_TRUE(cert.has_value());
  struct Case {
    const char* name;
    std::chrono::milliseconds keep_alive;
    bool stays_open;
  };
  const Case cases[] = {{"keep-alive every 100 ms", 100ms, true},
                        {"no keep-alive within the time-out", 10s, false}};
  for (const auto& c : cases) {
    asio::io_context io;
    InProcessServer srv(io, *cert);
    ASSERT_TRUE(srv.started);
    const auto to = srv.server.local_endpoint();
    auto got = run(io, [&]() -> asio::awaitable<std::pair<bool, std::string>> {
      auto conn = co_await quic_connect(loopback_socket(io), to, cert->der,
                                        QuicTimings{.idle = 400ms, .keep_alive = c.keep_alive});
      if (!conn) co_return std::pair(false, "connect: " + conn.error());
      asio::steady_timer t(io, 1500ms);
      co_await t.async_wait(tuple_awaitable);
      auto out = std::pair((*conn)->is_closed(), (*conn)->error());
      srv.server.stop();
      co_return out;
    });
    EXPECT_EQ(got.first, !c.stays_open) << c.name;
    EXPECT_EQ(got.second, c.stays_open ? "" : "the QUIC connection was idle too long") << c.name;
  }
}

}  // namespace
}  // namespace velbrook::p2p

namespace velbrook::p2p {
namespace {

// Waiting for a stream the computer never opens, raced against a deadline:
// the deadline wins cleanly and the connection goes on working.
TEST(P2pQuicStreams, AnAcceptRacedAgainstADeadlineLosesCleanly) {
  auto cert = peers::make_self_signed();
  ASSERT_TRUE(cert.has_value());
  asio::io_context io;
  InProcessServer srv(io, *cert);
  ASSERT_TRUE(srv.started);
  const auto to = srv.server.local_endpoint();
  auto got = run(io, [&]() -> asio::awaitable<std::string> {
    auto conn = co_await quic_connect(loopback_socket(io), to, cert->der);
    if (!conn) co_return "connect: " + conn.error();
    for (int i = 0; i < 2; ++i) {
      asio::steady_timer t(io, 50ms);
      auto r = co_await ((*conn)->accept_stream() || t.async_wait(tuple_awaitable));
      if (r.index() != 1) co_return std::string("a stream came");
    }
    auto s = co_await (*conn)->open_stream();
    if (!s) co_return "open: " + s.error();
    const std::string ping = "ping";
    co_await asio::async_write(**s, asio::buffer(ping), tuple_awaitable);
    std::string back(4, '\0');
    auto [ec, n] = co_await asio::async_read(**s, asio::buffer(back), tuple_awaitable);
    srv.server.stop();
    if (ec) co_return "read: " + ec.message();
    co_return back;
  });
  EXPECT_EQ(got, "ping");
}

}  // namespace
}  // namespace velbrook::p2p
