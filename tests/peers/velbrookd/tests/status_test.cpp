/*
 * Writes the service's own files into a temporary home and compares what read_local and hello_data
 * make of them. Each test builds a fresh StatusHome, so nothing carries over from one to the next.
 * Missing files come first, then complete ones, then damaged ones, and last the hello JSON without
 * and with a relay.
 */
#include "velbrook/standin/status.h"

#include <gtest/gtest.h>

#include "../../../../libs/service/tests/temp_dir.h"
#include "velbrook/json/reader.h"
#include "velbrook/service/awake.h"
#include "velbrook/service/config.h"
#include "velbrook/service/devices.h"

namespace velbrook::standin {
namespace {

using velbrook::testing::spit;
using velbrook::testing::TempDir;

// 64 hex digits, as long as a 32-byte key; the last digit sets it apart from a plain run of one
// letter.
const std::string kKey = std::string(63, 'a') + "b";

// dir must stay above paths: members are initialised in declaration order, and paths reads
// dir.path().
struct StatusHome {
  TempDir dir;
  service::Paths paths{dir.path(), "velbrook"};
  StatusHome() { (void)paths.ensure_dirs(); }
  // A failed ASSERT here returns from configure only; the calling test goes on.
  void configure(bool team = false) {
    service::Config c;
    c.relay = "wss://relay.example/";
    c.host_id = "h1";
    c.host_token = "secret";
    if (team) c.team_id = "t";
    ASSERT_TRUE(service::write_config(paths, c));
  }
};

TEST(Status, FromTheFilesOfTheHome) {
  StatusHome h;
  Knobs k;
  k.version = "2.0.0";
  auto bare = read_local(h.paths, k, {});
  EXPECT_EQ(bare.version, "2.0.0");
  EXPECT_FALSE(bare.relay.configured);
  EXPECT_TRUE(bare.devices.empty());
  EXPECT_EQ(bare.awake, service::Awake::off);
  EXPECT_FALSE(bare.holding);

  h.configure();
  ASSERT_TRUE(service::write_devices(h.paths, {{"phone", kKey, 5, 0}, {"tablet", std::string(64, 'c'), 6, 9}}));
  ASSERT_TRUE(service::write_awake(h.paths, service::Awake::plugged));
  k.connected = true;
  // The key list names the phone alone, so only its entry ends in true below.
  auto full = read_local(h.paths, k, {kKey});
  EXPECT_TRUE(full.relay.configured);
  EXPECT_TRUE(full.relay.connected);
  EXPECT_EQ(full.relay.error, "");
  ASSERT_EQ(full.devices.size(), 2u);
  EXPECT_EQ(full.devices[0], (service::DeviceSeen{kKey, "phone", 0, true}));
  // The tablet was written with 6 and 9, and only the 9 comes back.
  EXPECT_EQ(full.devices[1], (service::DeviceSeen{std::string(64, 'c'), "tablet", 9, false}));
  EXPECT_EQ(full.awake, service::Awake::plugged);
  EXPECT_TRUE(full.holding);
}

TEST(Status, DamagedFilesGiveWhatAnUnsetFileGives) {
  StatusHome h;
  spit(h.paths.config_file(), "{\"relay\":");
  spit(h.paths.devices_file(), "[{]");
  std::vector<std::string> problems;
  auto l = read_local(h.paths, Knobs{}, {}, &problems);
  EXPECT_FALSE(l.relay.configured);
  EXPECT_NE(l.relay.error, "");
  EXPECT_TRUE(l.devices.empty());
  // Problems come in reading order, the config before the devices.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("config.json"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("devices.json"), std::string::npos) << problems[1];
}

TEST(Status, HelloTellsTheHostAndItsRelays) {
  StatusHome h;
  auto none = hello_data(h.paths, "desk");
  auto want = json::parse(R"({"host":"desk","relays":[],"team":false,"readOnly":false,)"
                          R"("direct":false,"agents":[],"long":true,"queue":false})");
  EXPECT_EQ(none, *want);

  h.configure(true);
  auto team = hello_data(h.paths, "desk");
  // configure wrote the address with a trailing slash; the hello gives it without one.
  EXPECT_EQ(team.find("relays")->as_array(), json::Array{json::Value("wss://relay.example")});
  EXPECT_TRUE(team.find("team")->as_bool());
  EXPECT_EQ(team.find("permission")->as_string(), "operator");
  EXPECT_FALSE(team.find("readOnly")->as_bool());
}

}  // namespace
}  // namespace velbrook::standin
