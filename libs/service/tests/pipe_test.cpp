#include "velbrook/service/pipe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

#include "temp_dir.h"

namespace velbrook::service {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(PipeName, HashVectors) {
  struct Case {
    const char* path;
    const char* hash;
  };
  const Case cases[] = {
      {"C:\\Users\\Ann\\.velbrook\\attach.sock", "d2dded8b611b665a"},
      // Letter case does not matter, also beyond A to Z.
      {"c:\\users\\ann\\.velbrook\\attach.sock", "d2dded8b611b665a"},
      {"/home/\xc3\xa9mile/.velbrook/attach.sock", "94fed8e0eb21a452"},
      {"/HOME/\xc3\x89MILE/.velbrook/attach.sock", "94fed8e0eb21a452"},
      // A capital sigma at the end of a word lowers to the final form.
      {"/\xce\x9f\xce\x94\xce\x9f\xce\xa3/attach.sock", "5e2614a7aeb239ff"},
      {"/\xce\xbf\xce\xb4\xce\xbf\xcf\x82/attach.sock", "5e2614a7aeb239ff"},
      {"/\xce\xbf\xce\xb4\xce\xbf\xcf\x83/attach.sock", "d523ee741e2e5dd8"},
      {"\xc4\xb0", "2db96e192d9dcc8d"},  // İ lowers to two code points
      {"", "cbf29ce484222325"},
      // Below 2^60: zero-padded to 16 digits.
      {"/h/5/attach.sock", "0a7b12205af267b0"},
  };
  for (const auto& c : cases) EXPECT_EQ(pipe_hash(c.path), c.hash) << c.path;
  EXPECT_EQ(pipe_name("/h/5/attach.sock"), "\\\\.\\pipe\\velbrook-0a7b12205af267b0");
  // Ill-formed bytes hash as U+FFFD.
  EXPECT_EQ(pipe_hash("/x\xff"), pipe_hash("/x\xef\xbf\xbd"));
}

class Listener {
 public:
  Listener(const Path& path, int backlog) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  ~Listener() {
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  // Connects until the queue refuses more.
  void fill(const Path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    while (true) {
      const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ASSERT_EQ(errno, EAGAIN);
        ::close(c);
        return;
      }
      clients_.push_back(c);
      ASSERT_LT(clients_.size(), 1000u);
    }
  }
  void accept_one() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::vector<int> clients_;
};

Timings fast() {
  Timings t;
  t.busy_sleep = 2ms;
  t.busy_tries = 20;
  return t;
}

TEST(ConnectPipe, OpensAListeningSocketInBlockingMode) {
  TempDir dir;
  const Path sock = dir / "attach.sock";
  Listener l(sock, 4);
  auto h = connect_pipe(sock, fast());
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(::fcntl(h->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(h->get(), F_GETFD) & FD_CLOEXEC, 0);
  const int server = ::accept(l.fd(), nullptr, nullptr);
  ASSERT_GE(server, 0);
  ASSERT_EQ(::write(h->get(), "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(server, buf, 2), 2);
  ::close(server);
}

TEST(ConnectPipe, NotRunningFailsAtOnce) {
  TempDir dir;
  // No socket at all, and a socket file nobody listens on any more.
  const Path missing = dir / "attach.sock";
  {
    const Path stale = dir / "stale.sock";
    { Listener l(stale, 1); }
    Timings slow;  // the full 2 s of retries would show
    const auto start = std::chrono::steady_clock::now();
    auto a = connect_pipe(missing, slow);
    auto b = connect_pipe(stale, slow);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().cause, std::errc::no_such_file_or_directory);
    EXPECT_EQ(b.error().cause, std::errc::connection_refused);
    EXPECT_EQ(a.error().text, a.error().cause.message());
  }
}

TEST(ConnectPipe, FullQueueIsRetriedThenTheLastAnswerReturned) {
  TempDir dir;
  const Path sock = dir / "attach.sock";
  Listener l(sock, 0);
  l.fill(sock);
  const auto t = fast();
  const auto start = std::chrono::steady_clock::now();
  auto h = connect_pipe(sock, t);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().cause, std::errc::resource_unavailable_try_again);
  EXPECT_GE(took, t.busy_sleep * t.busy_tries);
}

TEST(ConnectPipe, FullQueueThatDrainsConnects) {
  TempDir dir;
  const Path sock = dir / "attach.sock";
  Listener l(sock, 0);
  l.fill(sock);
  std::thread server([&] {
    std::this_thread::sleep_for(15ms);
    l.accept_one();
  });
  auto h = connect_pipe(sock, fast());
  server.join();
  EXPECT_TRUE(h) << h.error().text;
}

TEST(ConnectPipe, TooLongPathIsAClearError) {
  const Path sock = "/tmp/" + std::string(120, 'x') + "/attach.sock";
  auto h = connect_pipe(sock, fast());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().cause, std::errc::filename_too_long);
  EXPECT_EQ(h.error().text, "the service pipe path " + sock.string() + " is too long (137 bytes, at most 107)");
  EXPECT_TRUE(socket_address("/tmp/" + std::string(95, 'y') + "/a.sock"));  // 107 bytes fit
  EXPECT_FALSE(socket_address("/tmp/" + std::string(96, 'y') + "/a.sock"));
}

// Runs the asynchronous open to its end; the socket belongs to `io`, which
// must outlive it.
Result<boost::asio::local::stream_protocol::socket, Error> open_async(boost::asio::io_context& io,
                                                                    const Path& sock, Timings t) {
  io.restart();
  std::optional<Result<boost::asio::local::stream_protocol::socket, Error>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { out.emplace(co_await connect_pipe_async(sock, t)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

TEST(ConnectPipeAsync, SameRules) {
  boost::asio::io_context io;
  TempDir dir;
  const Path sock = dir / "attach.sock";
  EXPECT_EQ(open_async(io, sock, fast()).error().cause, std::errc::no_such_file_or_directory);
  EXPECT_EQ(open_async(io, "/tmp/" + std::string(120, 'x'), fast()).error().cause,
            std::errc::filename_too_long);
  Listener l(sock, 0);
  auto ok = open_async(io, sock, fast());
  ASSERT_TRUE(ok) << ok.error().text;
  boost::system::error_code ec;
  boost::asio::write(*ok, boost::asio::buffer("x", 1), ec);
  EXPECT_FALSE(ec);
  l.fill(sock);
  const auto t = fast();
  const auto start = std::chrono::steady_clock::now();
  auto busy = open_async(io, sock, t);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().cause, std::errc::resource_unavailable_try_again);
  EXPECT_GE(std::chrono::steady_clock::now() - start, t.busy_sleep * t.busy_tries);
}

}  // namespace
}  // namespace velbrook::service
