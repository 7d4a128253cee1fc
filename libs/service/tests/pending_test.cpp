#include "velbrook/service/pending.h"

#include <gtest/gtest.h>

#include <thread>

#include "file_checks.h"

namespace velbrook::service {
namespace {

using namespace std::chrono_literals;
using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;

pairing::Secret secret_of(std::uint8_t fill) {
  pairing::Secret s{};
  s.fill(fill);
  return s;
}

class PairingRecord : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(paths_.ensure_dirs()); }
  TempDir dir_;
  Paths paths_{dir_ / "home", "velbrook"};
  Config config_{"wss://r.example/", "host-1", "ht", "dial-tok"};
  noise::Keypair host_ = *noise::Keypair::generate();
};

TEST_F(PairingRecord, BeginWritesTheRecordAndAnswersTheCode) {
  spit(paths_.relays_file(), R"({"first":"wss://r.example","host_id":"host-1","at":"wss://moved","relays":[]})");
  auto offer = begin_pending_at(paths_, config_, host_, 600, 1700000000);
  ASSERT_TRUE(offer) << offer.error().text;
  const std::string secret = hex::encode(offer->secret);
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(slurp(paths_.pairing_file()), "{\"secret\":\"" + secret + "\",\"expires\":1700000600}");
  EXPECT_EQ(mode_of(paths_.pairing_file()), 0600u);
  EXPECT_EQ(offer->relay, "wss://moved");
  EXPECT_EQ(offer->host_id, "host-1");
  EXPECT_EQ(offer->host_key, host_.public_key);
  EXPECT_EQ(offer->dial_token, "dial-tok");
  EXPECT_EQ(read_pending(paths_), (Pending{secret, 1700000600}));

  // A new pairing replaces the old one, with a fresh secret.
  auto next = begin_pending_at(paths_, config_, host_, 600, 1700000001);
  ASSERT_TRUE(next);
  EXPECT_NE(next->secret, offer->secret);
  EXPECT_FALSE(pending_is_live_at(paths_, offer->secret, 1700000001));
  EXPECT_TRUE(pending_is_live_at(paths_, next->secret, 1700000001));
}

TEST_F(PairingRecord, RefusalsLeaveTheOlderRecordAlone) {
  spit(paths_.pairing_file(), "older");
  struct Case {
    Config config;
    std::string error;
  };
  const Case cases[] = {
      {{"r", "h", "t", "dial", {}, "team-1"}, "team computers use team membership and cannot be paired"},
      {{"r", "h", "t"}, "the configuration has no dial token; run `velbrookd init` again with --dial-token"},
  };
  for (const auto& c : cases) {
    auto r = begin_pending(paths_, c.config, host_, 600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(slurp(paths_.pairing_file()), "older");
  }
}

TEST_F(PairingRecord, Liveness) {
  const auto s = secret_of(0xab);
  const std::string lower = hex::encode(s);
  std::string upper = lower;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string file;  // empty: no file
    std::uint64_t now;
    bool live;
  };
  const Case cases[] = {
      {"before the end", "{\"secret\":\"" + lower + "\",\"expires\":100}", 99, true},
      {"at the end", "{\"secret\":\"" + lower + "\",\"expires\":100}", 100, false},
      {"lifetime 0", "{\"secret\":\"" + lower + "\",\"expires\":0}", 0, false},
      {"upper case never matches", "{\"secret\":\"" + upper + "\",\"expires\":100}", 1, false},
      {"another secret", "{\"secret\":\"" + hex::encode(secret_of(1)) + "\",\"expires\":100}", 1, false},
      {"array form", "[\"" + lower + "\",100]", 1, true},
      {"damaged", "{\"secret\":\"" + lower + "\"}", 1, false},
      {"no file", "", 1, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(paths_.pairing_file());
    if (!c.file.empty()) spit(paths_.pairing_file(), c.file);
    EXPECT_EQ(pending_is_live_at(paths_, s, c.now), c.live) << c.what;
  }
  auto zero = begin_pending_at(paths_, config_, host_, 0, 50);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(pending_is_live_at(paths_, zero->secret, 50));
}

TEST_F(PairingRecord, EndRemovesOnlyItsOwnSecret) {
  auto offer = begin_pending(paths_, config_, host_, 600);
  ASSERT_TRUE(offer);
  EXPECT_TRUE(pending_is_live(paths_, offer->secret));
  end_pending(paths_, secret_of(0));
  EXPECT_TRUE(std::filesystem::exists(paths_.pairing_file()));
  end_pending(paths_, offer->secret);
  EXPECT_FALSE(std::filesystem::exists(paths_.pairing_file()));
  end_pending(paths_, offer->secret);  // nothing there: nothing happens

  spit(paths_.pairing_file(), "{damaged");
  end_pending(paths_, offer->secret);
  EXPECT_EQ(slurp(paths_.pairing_file()), "{damaged");
}

TEST_F(PairingRecord, BeginWaitsForAWithdrawalInProgress) {
  std::unique_lock held(pairing_lock());
  std::thread begin([&] { EXPECT_TRUE(begin_pending(paths_, config_, host_, 600)); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(paths_.pairing_file()));  // not while the lock is held
  held.unlock();
  begin.join();
  EXPECT_TRUE(std::filesystem::exists(paths_.pairing_file()));
}

TEST_F(PairingRecord, FailedWritesKeepTheOldRecord) {
  testing::expect_failed_writes_keep_the_old_file(paths_.pairing_file(), [&](platform::Files& f) {
    auto r = begin_pending(paths_, config_, host_, 600, f);
    if (!r) {
      EXPECT_EQ(r.error().cause, std::errc::io_error);
    }
    return r.has_value();
  });
}

}  // namespace
}  // namespace velbrook::service
