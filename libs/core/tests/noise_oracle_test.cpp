// Cross-checks of the Noise channel against python3-dissononce, a Noise
// implementation that shares nothing with ours: the same keys give the same
// bytes, and each side completes sessions with the other in both roles.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "velbrook/hex.h"
#include "velbrook/noise.h"

namespace velbrook::noise {
namespace {

// Runs a Python script as a second Noise peer and compares it with our channel code, byte for byte
// under fixed keys and as a live partner in either role. An Oracle owns the child process and its
// two pipes, and the tests trade hex lines with it. A typical test passes keys and prologue as
// arguments, goes through the handshake, exchanges messages and ends with finish for the exit
// code. Reads and writes must follow the script's own order, since either side may be waiting for
// the other's line.
constexpr const char* kPython = "/usr/bin/python3";

std::string oracle_script() { return std::string(VELBROOK_SOURCE_DIR) + "/libs/core/tests/noise_oracle.py"; }

// One run of the oracle script, talking over its stdin and stdout in lines.
class Oracle {
 public:
  // The pipes are close-on-exec so that the script does not inherit the write end of its own
  // input, which would keep it from seeing end of file. A failure leaves pid_ at -1, which
  // started() reports.
  explicit Oracle(const std::vector<std::string>& args) {
    // A script that died must fail the test, not end the program.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    // The argument list is complete before fork, so the child makes just system calls between fork
    // and exec. argv points into argv_s, which must not change once the pointers are taken.
    std::vector<std::string> argv_s = {kPython, oracle_script()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(kPython, argv.data());
      // Reached when execv failed. _exit skips the exit handlers and buffered output copied from
      // the test program, and 127 reads as a failed run in oracle_available.
      _exit(127);
    }
    // If the parent kept the child's write end open, read_line would get no end of file after the
    // script exits.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ < 0) {
      close(to_);
      close(from_);
      to_ = from_ = -1;
    }
  }

  // Closing the pipes first lets a script that waits for input see its end. It then has 50 times
  // 20 ms, about a second, before SIGKILL, so a test that leaves early on a failed ASSERT keeps no
  // child behind.
  ~Oracle() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      // Give it a moment to finish on its own, then end it.
      for (int i = 0; i < 50 && !reaped_; ++i) {
        if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        else usleep(20000);
      }
      if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
      }
    }
  }

  bool started() const { return pid_ > 0; }

  bool write_line(const std::string& line) {
    std::string s = line + "\n";
    std::size_t done = 0;
    while (done < s.size()) {
      // A pipe may take part of a long line, so the loop goes on from done. A script that has
      // exited shows up as a failed write, because the constructor ignores SIGPIPE.
      ssize_t n = write(to_, s.data() + done, s.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line, or nullopt at the end of output or after 30 s.
  std::optional<std::string> read_line() {
    // Bytes after the newline stay in buf_ for the next call, and a last line without a newline is
    // dropped at end of file. The 30 s count anew for each poll. Check started() first: poll skips
    // a negative descriptor and would sit out the whole time.
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      int r = poll(&p, 1, 30000);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Closes its input and gives its exit code.
  int finish() {
    if (to_ >= 0) close(to_);
    to_ = -1;
    if (!reaped_ && pid_ > 0 && waitpid(pid_, &status_, 0) == pid_) reaped_ = true;
    return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string buf_;
};

bool oracle_available() {
  if (access(kPython, X_OK) != 0) return false;
  Oracle o({"check"});
  return o.started() && o.finish() == 0;
}

// A macro, because GTEST_SKIP returns from the function it stands in; in a helper it would leave
// just the helper and the test would go on.
#define REQUIRE_ORACLE()                                                        \
  do {                                                                          \
    if (!oracle_available()) GTEST_SKIP() << "/usr/bin/python3 with dissononce is missing"; \
  } while (0)

Key key_of(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 13 + 5 * i);
  return k;
}

Key public_of(const Key& priv) { return Keypair::from_private(priv).value().public_key; }

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Undecodable text turns into two fixed bytes, so the comparison that follows fails and shows the
// mismatch.
Bytes unhex(const std::string& s) { return hex::decode(s).value_or(Bytes{0xde, 0xad}); }

struct TranscriptCase {
  const char* name;
  Bytes prologue;
  Bytes payload;
  Bytes m1;
  Bytes m2;
};

TEST(NoiseOracle, SameKeysGiveTheSameBytes) {
  REQUIRE_ORACLE();
  const TranscriptCase cases[] = {
      {"direct, empty payload", Bytes(DIRECT_PROLOGUE.begin(), DIRECT_PROLOGUE.end()), {},
       text("ping"), text("pong")},
      {"relayed, largest payload", prologue("host-0123", "c-77").value(), Bytes(1024, 0x42),
       Bytes(60000, 0x17), {}},
  };
  for (const auto& c : cases) {
    const Key is = key_of(1), rs = key_of(2), ie = key_of(3), re = key_of(4);
    auto st = testing::start_with_ephemeral(is, public_of(rs), c.prologue, c.payload, ie);
    ASSERT_TRUE(st) << c.name;
    auto acc = Responder::accept(rs, c.prologue, st->hello);
    ASSERT_TRUE(acc) << c.name;
    auto ans = testing::answer_with_ephemeral(std::move(acc->responder), re);
    ASSERT_TRUE(ans) << c.name;
    const Bytes hello = st->hello;
    auto ch = std::move(st->initiator).finish(ans->answer);
    ASSERT_TRUE(ch) << c.name;
    // m1 is sealed twice so that nonces 0 and 1 of one direction both get compared, with the
    // reply's own nonce 0 in between.
    auto c1 = ch->encrypt(c.m1);
    auto c2 = ans->channel.encrypt(c.m2);
    auto c3 = ch->encrypt(c.m1);
    ASSERT_TRUE(c1 && c2 && c3);

    Oracle o({"transcript", hex::encode(is), hex::encode(rs), hex::encode(ie), hex::encode(re),
              hex::encode(c.prologue), hex::encode(c.payload), hex::encode(c.m1),
              hex::encode(c.m2)});
    ASSERT_TRUE(o.started());
    const char* what[] = {"hello", "answer", "first transport", "reply", "second transport"};
    const Bytes* ours[] = {&hello, &ans->answer, &*c1, &*c2, &*c3};
    for (int i = 0; i < 5; ++i) {
      auto line = o.read_line();
      ASSERT_TRUE(line) << c.name << ": no " << what[i];
      EXPECT_EQ(*line, hex::encode(*ours[i])) << c.name << ": " << what[i];
    }
    EXPECT_EQ(o.finish(), 0) << c.name;
  }
}

// Sends each message over `ours` and checks the oracle's sealed echo.
void exchange(Oracle& o, Channel& ours) {
  // The reply gains the 5 bytes of "echo:", so in the last round 65514 bytes go out and 65519, the
  // most one message can hold, come back. As a hex line that is over 131000 characters, more than
  // one read returns.
  for (const Bytes& m : {text("first"), Bytes{}, Bytes(MAX_PLAINTEXT - 5, 0x61)}) {
    auto sealed = ours.encrypt(m);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(o.write_line(hex::encode(*sealed)));
    auto line = o.read_line();
    ASSERT_TRUE(line) << "no echo";
    ASSERT_EQ(line->rfind("error", 0), std::string::npos) << *line;
    auto back = ours.decrypt(unhex(*line));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, text("echo:" + std::string(m.begin(), m.end())));
  }
}

TEST(NoiseOracle, OurInitiatorWithTheirResponder) {
  REQUIRE_ORACLE();
  auto device = Keypair::generate();
  auto host = Keypair::generate();
  ASSERT_TRUE(device && host);
  const Bytes pro = prologue("host-a", "conn-b").value();
  const Bytes grant = text("grant bytes");

  Oracle o({"respond", hex::encode(host->private_key), hex::encode(pro)});
  ASSERT_TRUE(o.started());
  auto st = Initiator::start_with(device->private_key, host->public_key, pro, grant);
  ASSERT_TRUE(st);
  ASSERT_TRUE(o.write_line(hex::encode(st->hello)));
  auto line = o.read_line();
  ASSERT_TRUE(line);
  auto words = split_words(*line);
  // The script replies with the payload, the static key it learned from the hello, and its answer.
  // An empty word would vanish in split_words, so the grant must not be empty.
  ASSERT_EQ(words.size(), 3u) << *line;
  EXPECT_EQ(unhex(words[0]), grant);
  EXPECT_EQ(words[1], hex::encode(device->public_key));
  const Bytes answer = unhex(words[2]);
  EXPECT_EQ(answer.size(), ANSWER_LEN);
  auto ch = std::move(st->initiator).finish(answer);
  ASSERT_TRUE(ch) << ch.error().message();
  exchange(o, *ch);
  EXPECT_EQ(o.finish(), 0);
}

TEST(NoiseOracle, TheirInitiatorWithOurResponder) {
  REQUIRE_ORACLE();
  auto device = Keypair::generate();
  auto host = Keypair::generate();
  ASSERT_TRUE(device && host);
  const Bytes grant(1024, 0x07);

  Oracle o({"initiate", hex::encode(device->private_key), hex::encode(host->public_key),
            hex::encode(DIRECT_PROLOGUE), hex::encode(grant)});
  ASSERT_TRUE(o.started());
  auto line = o.read_line();
  ASSERT_TRUE(line);
  const Bytes hello = unhex(*line);
  EXPECT_EQ(hello.size(), HELLO_OVERHEAD + grant.size());
  auto acc = Responder::accept(host->private_key, DIRECT_PROLOGUE, hello);
  ASSERT_TRUE(acc) << acc.error().message();
  EXPECT_EQ(acc->payload, grant);
  EXPECT_EQ(acc->initiator_key, device->public_key);
  auto ans = std::move(acc->responder).answer();
  ASSERT_TRUE(ans);
  // The answer must go out before exchange, since the script has no transport keys until it has
  // read it.
  ASSERT_TRUE(o.write_line(hex::encode(ans->answer)));
  exchange(o, ans->channel);
  EXPECT_EQ(o.finish(), 0);
}

TEST(NoiseOracle, TheirResponderRefusesAHelloForAnotherPrologue) {
  REQUIRE_ORACLE();
  auto device = Keypair::generate();
  auto host = Keypair::generate();
  ASSERT_TRUE(device && host);
  Oracle o({"respond", hex::encode(host->private_key), hex::encode(DIRECT_PROLOGUE)});
  ASSERT_TRUE(o.started());
  // Both prologues name the host "direct" and differ in the connection id alone. Each side hashes
  // its own prologue into the handshake, so the sealed parts of the hello fail to open.
  auto st = Initiator::start_with(device->private_key, host->public_key,
                                  prologue("direct", "other").value(), {});
  ASSERT_TRUE(st);
  ASSERT_TRUE(o.write_line(hex::encode(st->hello)));
  auto line = o.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("error: DecryptFailedException", 0), 0u) << *line;
  EXPECT_EQ(o.finish(), 1);
}

}  // namespace
}  // namespace velbrook::noise
