#include <gtest/gtest.h>

#include "local/replies.h"
#include "remote/replies.h"
#include "shell/state.h"
#include "update/snapshot.h"
#include "windows/replies.h"

namespace velbrook::app {
namespace {

TEST(Replies, ShellState) {
  EXPECT_EQ(ShellState{}.serialize(),
            R"({"place":"ok","signedIn":null,"configured":false,"team":false,"linked":false,"service":"none",)"
            R"("skipped":false,"bundled":"0.1.4","update":"leave"})");
  ShellState s;
  s.place = ShellState::Place::disk_image;
  s.signed_in = "me@\"x\"";
  s.configured = s.team = true;
  s.service = ShellState::Service::elsewhere;
  s.skipped = true;
  s.update = ShellState::Update::ask;
  EXPECT_EQ(std::move(s).serialize(),
            R"({"place":"diskImage","signedIn":"me@\"x\"","configured":true,"team":true,"linked":false,)"
            R"("service":"elsewhere","skipped":true,"bundled":"0.1.4","update":"ask"})");
  ShellState t;
  t.service = ShellState::Service::ours;
  t.update = ShellState::Update::now;
  EXPECT_NE(std::move(t).serialize().find(R"("service":"ours","skipped":false,"bundled":"0.1.4","update":"now"})"),
            std::string::npos);
}

TEST(Replies, RemoteComputers) {
  EXPECT_EQ(machine_list_reply({}), "[]");
  EXPECT_EQ(machine_list_reply({{"a", "A"}, {"b\n", "\x02"}}),
            R"([{"id":"a","name":"A"},{"id":"b\n","name":"\u0002"}])");
  std::string out = "x";
  MachineEntry{"h", "n"}.serialize(out);
  EXPECT_EQ(out, R"(x{"id":"h","name":"n"})");
  EXPECT_EQ((OpenedPipe{3, "ab"}.serialize()), R"({"pipe":3,"hostKey":"ab"})");
  EXPECT_EQ((OpenedPipe{4294967295u, ""}.serialize()), R"({"pipe":4294967295,"hostKey":""})");
  EXPECT_EQ((LocalHost{"cd", false}.serialize()), R"({"hostKey":"cd","running":false})");
  EXPECT_EQ((LocalHost{"cd", true}.serialize()), R"({"hostKey":"cd","running":true})");
}

TEST(Replies, WindowState) {
  EXPECT_EQ((WindowState{nullptr, "en", std::nullopt}.serialize()), R"({"view":null,"lang":"en","pending":null})");
  auto view = json::parse(R"({"tabs":[1,2.5,-3],"b":{"z":null,"a":"x"}})");
  ASSERT_TRUE(view);
  PendingEvent go{"go", json::Value("t1")};
  EXPECT_EQ((WindowState{*view, "zh-CN", go}.serialize()),
            R"({"view":{"b":{"a":"x","z":null},"tabs":[1,2.5,-3]},"lang":"zh-CN","pending":{"event":"go","payload":"t1"}})");
  std::string out;
  PendingEvent{"menu", nullptr}.serialize(out);
  EXPECT_EQ(out, R"({"event":"menu","payload":null})");
}

TEST(Replies, UpdateState) {
  const struct {
    UpdateState::Kind kind;
    std::string want;
  } cases[] = {
      {UpdateState::Off{OffReason::DiskImage}, R"({"is":"Off","why":"DiskImage"})"},
      {UpdateState::Off{OffReason::TestHome}, R"({"is":"Off","why":"TestHome"})"},
      {UpdateState::Off{OffReason::Debug}, R"({"is":"Off","why":"Debug"})"},
      {UpdateState::Idle{}, R"({"is":"Idle","checked":null})"},
      {UpdateState::Idle{1767139200}, R"({"is":"Idle","checked":1767139200})"},
      {UpdateState::Checking{true}, R"({"is":"Checking","manual":true})"},
      {UpdateState::Downloading{"0.2.0", 262144, std::nullopt},
       R"({"is":"Downloading","version":"0.2.0","got":262144,"of":null})"},
      {UpdateState::Downloading{"0.2.0", 0, 18446744073709551615ull},
       R"({"is":"Downloading","version":"0.2.0","got":0,"of":18446744073709551615})"},
      {UpdateState::Ready{"0.2.0"}, R"({"is":"Ready","version":"0.2.0"})"},
      {UpdateState::Failed{"signature: \"bad\""}, R"({"is":"Failed","why":"signature: \"bad\""})"},
  };
  for (const auto& c : cases) {
    auto reply = update_state_reply(UpdateSnapshot{UpdateState{c.kind}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"state":)" + c.want + R"(,"version":"0.1.4"})");
    auto tree = json::parse(*reply);
    ASSERT_TRUE(tree) << *reply;
  }
  std::string out = "[";
  ASSERT_TRUE(UpdateSnapshot::serialize(UpdateSnapshot{UpdateState{UpdateState::Ready{"1"}}, "9"}, out));
  EXPECT_EQ(out, R"([{"state":{"is":"Ready","version":"1"},"version":"9"})");
}

}  // namespace
}  // namespace velbrook::app
