#include "velbrook/service/devices.h"

#include <gtest/gtest.h>

#include <thread>

#include "file_checks.h"
#include "velbrook/service/places.h"

namespace velbrook::service {
namespace {

using platform::FaultyFiles;
using platform::FileOp;
using testing::has_temporary;
using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;

const std::string key_a(64, 'a');
const std::string key_b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

hex::Key key_of(const std::string& text) { return *hex::decode_key(text); }

class ServiceFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(paths_.ensure_dirs()); }
  TempDir dir_;
  Paths paths_{dir_ / "home", "velbrook"};
};

TEST_F(ServiceFiles, DevicesWrittenFormExactBytes) {
  ASSERT_TRUE(write_devices(paths_, {}));
  EXPECT_EQ(slurp(paths_.devices_file()), "[]");
  EXPECT_EQ(mode_of(paths_.devices_file()), 0600u);

  const std::vector<Device> two = {{"phone", key_a, 17, 0}, {"tablet \"t\"", key_b, 18, 7}};
  ASSERT_TRUE(write_devices(paths_, two));
  EXPECT_EQ(slurp(paths_.devices_file()),
            "[\n"
            "  {\n"
            "    \"name\": \"phone\",\n"
            "    \"public\": \"" + key_a + "\",\n"
            "    \"added\": 17\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"tablet \\\"t\\\"\",\n"
            "    \"public\": \"" + key_b + "\",\n"
            "    \"added\": 18,\n"
            "    \"until\": 7\n"
            "  }\n"
            "]");
  auto back = read_devices(paths_);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, two);
}

TEST_F(ServiceFiles, DevicesReadForms) {
  struct Case {
    std::string text;
    std::optional<std::vector<Device>> want;
    std::string error;  // after "devices.json: "
  };
  const Case cases[] = {
      {R"([{"public":"k","added":1,"name":"n","x":null}])", std::vector<Device>{{"n", "k", 1, 0}}, ""},
      {R"([["n","k",1],["m","j",2,9]])", std::vector<Device>{{"n", "k", 1, 0}, {"m", "j", 2, 9}}, ""},
      {R"([{"name":"n","public":"k"}])", std::nullopt, "missing field `added` at line 1 column 26"},
      {R"([{"name":"n","public":"k","added":1,"until":null}])", std::nullopt,
       "invalid type: null, expected u64 at line 1 column 48"},
      {R"([{"name":"n","public":"k","added":-1}])", std::nullopt,
       "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"([["n","k"]])", std::nullopt, "invalid length 2, expected struct Device with 4 elements at line 1 column 10"},
      {R"({"name":"n"})", std::nullopt, "invalid type: map, expected a sequence at line 1 column 1"},
  };
  for (const auto& c : cases) {
    spit(paths_.devices_file(), c.text);
    auto r = read_devices(paths_);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text, "devices.json: " + c.error) << c.text;
      EXPECT_EQ(r.error().cause, std::errc::invalid_argument);
    }
  }
  std::filesystem::remove(paths_.devices_file());
  auto none = read_devices(paths_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  spit(paths_.devices_file(), "[\"\xff\"]");
  auto not_utf8 = read_devices(paths_);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().text, "stream did not contain valid UTF-8");
}

TEST_F(ServiceFiles, RemoveDeviceComparesDecodedKeys) {
  std::string upper_b = key_b;
  for (auto& ch : upper_b) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::vector<Device> stored;
    std::string key;
    bool removed;
    std::vector<Device> left;
  };
  const Case cases[] = {
      {"no match", {{"p", key_a, 1, 0}}, key_b, false, {{"p", key_a, 1, 0}}},
      {"two entries share the key", {{"p", key_b, 1, 0}, {"q", key_a, 2, 0}, {"r", key_b, 3, 5}}, key_b, true,
       {{"q", key_a, 2, 0}}},
      // Stored in upper case: still the same 32 bytes.
      {"upper case", {{"p", upper_b, 1, 0}, {"q", key_a, 2, 0}}, key_b, true, {{"q", key_a, 2, 0}}},
      // Entries whose key does not decode are kept as they are.
      {"undecodable kept", {{"bad", "zz", 1, 0}, {"short", key_b.substr(2), 2, 0}, {"p", key_b, 3, 0}}, key_b,
       true, {{"bad", "zz", 1, 0}, {"short", key_b.substr(2), 2, 0}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_devices(paths_, c.stored));
    auto r = remove_device(paths_, key_of(c.key));
    ASSERT_TRUE(r) << c.what << ": " << r.error().text;
    EXPECT_EQ(*r, c.removed) << c.what;
    EXPECT_EQ(*read_devices(paths_), c.left) << c.what;
  }
}

TEST_F(ServiceFiles, RemoveDeviceMissingAndDamagedFiles) {
  auto r = remove_device(paths_, key_of(key_a));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(slurp(paths_.devices_file()), "[]");  // made, empty

  spit(paths_.devices_file(), "[{]");
  auto damaged = remove_device(paths_, key_of(key_a));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text.rfind("devices.json: ", 0), 0u);
  EXPECT_EQ(slurp(paths_.devices_file()), "[{]");  // never rewritten
}

TEST_F(ServiceFiles, DeviceWritesThatFailKeepTheOldFile) {
  testing::expect_failed_writes_keep_the_old_file(paths_.devices_file(), [&](platform::Files& f) {
    return write_devices(paths_, {{"p", key_a, 1, 0}}, f).has_value();
  });
}

TEST_F(ServiceFiles, HostKeyIsCreatedOncePrivately) {
  std::filesystem::remove_all(paths_.home);  // the folders are made on the way
  auto made = load_or_create_host_key(paths_);
  ASSERT_TRUE(made) << made.error().text;
  const Path file = paths_.host_key_file();
  EXPECT_EQ(slurp(file), "{\n  \"private\": \"" + hex::encode(made->private_key) + "\",\n  \"public\": \"" +
                             hex::encode(made->public_key) + "\"\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(paths_.keys_dir()), 0700u);
  EXPECT_EQ(noise::Keypair::from_private(made->private_key)->public_key, made->public_key);
  EXPECT_FALSE(has_temporary(paths_.keys_dir()));

  auto again = load_or_create_host_key(paths_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->private_key, made->private_key);
  EXPECT_EQ(again->public_key, made->public_key);
}

TEST_F(ServiceFiles, DamagedHostKeyIsAnErrorAndLeftAlone) {
  const Path file = paths_.host_key_file();
  const std::string secret = hex::encode(key_of(key_b));
  struct Case {
    std::string text;
    std::string error;  // after "<path>: "
  };
  const Case cases[] = {
      {"{\"private\":\"" + secret.substr(1) + "\",\"public\":\"" + key_a + "\"}", "not a valid key"},
      {"{\"private\":\"" + secret + "\",\"public\":\"xy\"}", "not a valid key"},
      {"{\"private\":\"" + secret + "\"}", "missing field `public` at line 1 column 78"},
      {"\"" + secret + "\"", "invalid type: string \"…\", expected struct KeyFile at line 1 column 66"},
      {"[\"" + secret + "\"]", "invalid length 1, expected struct KeyFile with 2 elements at line 1 column 68"},
  };
  for (const auto& c : cases) {
    spit(file, c.text);
    auto r = load_or_create_host_key(paths_);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, file.string() + ": " + c.error);
    EXPECT_EQ(r.error().cause, std::errc::invalid_argument);
    EXPECT_EQ(r.error().text.find(secret), std::string::npos);  // the private key is never quoted
    EXPECT_EQ(slurp(file), c.text);
  }
  spit(file, "\xff");
  auto r = load_or_create_host_key(paths_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "stream did not contain valid UTF-8");
  EXPECT_EQ(slurp(file), "\xff");
}

// Another writer stores its key pair between our look and our rename.
class RacingFiles final : public platform::Files {
 public:
  RacingFiles(Files& inner, Path target, std::string theirs)
      : inner_(inner), target_(std::move(target)), theirs_(std::move(theirs)) {}
  IoResult<std::string> read(const Path& p) override { return inner_.read(p); }
  IoResult<int> create_new(const Path& p, mode_t m) override { return inner_.create_new(p, m); }
  IoResult<void> write(int fd, std::string_view b) override { return inner_.write(fd, b); }
  IoResult<void> sync(int fd) override { return inner_.sync(fd); }
  IoResult<void> close(int fd) override { return inner_.close(fd); }
  IoResult<void> rename(const Path& a, const Path& b) override { return inner_.rename(a, b); }
  IoResult<void> rename_noreplace(const Path& a, const Path& b) override {
    if (b == target_) spit(target_, theirs_);
    return inner_.rename_noreplace(a, b);
  }
  IoResult<void> remove(const Path& p) override { return inner_.remove(p); }
  IoResult<void> make_dir(const Path& p, mode_t m) override { return inner_.make_dir(p, m); }
  IoResult<void> chmod(const Path& p, mode_t m) override { return inner_.chmod(p, m); }
  IoResult<std::vector<std::string>> list(const Path& d) override { return inner_.list(d); }
  IoResult<platform::FileInfo> stat(const Path& p) override { return inner_.stat(p); }

 private:
  Files& inner_;
  Path target_;
  std::string theirs_;
};

TEST_F(ServiceFiles, HostKeyThatAppearedMeanwhileIsKept) {
  const auto theirs = *noise::Keypair::generate();
  const std::string their_text = json::to_text(
      KeyFile{hex::encode(theirs.private_key), hex::encode(theirs.public_key)}, json::Style::pretty);
  RacingFiles racing(platform::system_files(), paths_.host_key_file(), their_text);
  auto r = load_or_create_host_key(paths_, racing);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->private_key, theirs.private_key);
  EXPECT_EQ(r->public_key, theirs.public_key);
  EXPECT_EQ(slurp(paths_.host_key_file()), their_text);
  EXPECT_FALSE(has_temporary(paths_.keys_dir()));
}

TEST_F(ServiceFiles, ConcurrentFirstCallsAgreeOnOnePair) {
  std::vector<Result<noise::Keypair, Error>> got(8, fail(Error("not run")));
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&] { g = load_or_create_host_key(paths_); });
  for (auto& t : threads) t.join();
  auto stored = load_or_create_host_key(paths_);
  ASSERT_TRUE(stored);
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().text;
    EXPECT_EQ(g->private_key, stored->private_key);
    EXPECT_EQ(g->public_key, stored->public_key);
  }
  EXPECT_FALSE(has_temporary(paths_.keys_dir()));
}

TEST_F(ServiceFiles, HostKeyWriteFailuresLeaveNothing) {
  for (FileOp op : {FileOp::create, FileOp::write, FileOp::sync, FileOp::close, FileOp::rename_noreplace}) {
    FaultyFiles faulty;
    faulty.fail(op, 1, EIO);
    auto r = load_or_create_host_key(paths_, faulty);
    ASSERT_FALSE(r) << static_cast<int>(op);
    EXPECT_EQ(r.error().cause, std::errc::io_error);
    EXPECT_FALSE(std::filesystem::exists(paths_.host_key_file()));
    EXPECT_FALSE(has_temporary(paths_.keys_dir())) << static_cast<int>(op);
  }
}

TEST_F(ServiceFiles, SavedRelays) {
  EXPECT_EQ(read_saved_relays(paths_), std::nullopt);
  spit(paths_.relays_file(), R"({"first":"wss://a","host_id":"h","at":"wss://b","relays":["wss://c"]})");
  EXPECT_EQ(read_saved_relays(paths_), (Saved{"wss://a", "h", "wss://b", {"wss://c"}}));
  spit(paths_.relays_file(), R"(["wss://a","h","",[]])");
  EXPECT_EQ(read_saved_relays(paths_), (Saved{"wss://a", "h", "", {}}));
  for (const char* damaged : {R"({"first":"wss://a","host_id":"h","relays":[]})", "[", "{\"first\":\"\xff\"}"}) {
    spit(paths_.relays_file(), damaged);
    EXPECT_EQ(read_saved_relays(paths_), std::nullopt) << damaged;
  }
}

TEST(Places, FirstEntryAndList) {
  struct Case {
    const char* what;
    std::string relay;
    std::optional<Saved> saved;
    std::vector<std::string> list;
  };
  const Case cases[] = {
      {"nothing saved", "wss://r/", std::nullopt, {"wss://r"}},
      {"every trailing slash goes", "wss://r//", std::nullopt, {"wss://r"}},
      {"only a scheme", "wss://", std::nullopt, {"wss:"}},
      {"found elsewhere", "wss://r", Saved{"wss://r", "h", "wss://o", {}}, {"wss://o"}},
      {"nothing better known", "wss://r/", Saved{"wss://r", "h", "", {"wss://x"}}, {"wss://r", "wss://x"}},
      {"another host id", "wss://r", Saved{"wss://r", "other", "wss://o", {"wss://x"}}, {"wss://r"}},
      {"another relay", "wss://r", Saved{"wss://q", "h", "wss://o", {}}, {"wss://r"}},
      {"repeats listed once", "wss://r",
       Saved{"wss://r", "h", "wss://o", {"wss://x", "wss://o", "wss://x", "wss://r"}},
       {"wss://o", "wss://x", "wss://r"}},
  };
  for (const auto& c : cases) {
    const Places places(c.relay, "h", c.saved);
    EXPECT_EQ(Places::list(places.state()), c.list) << c.what;
    EXPECT_EQ(places.first(), c.list.front()) << c.what;
  }
}

TEST_F(ServiceFiles, HostPlaceReadsTheSavedRelays) {
  const Config config{"wss://r/", "h", "t"};
  EXPECT_EQ(host_place(paths_, config), "wss://r");
  spit(paths_.relays_file(), R"({"first":"wss://r","host_id":"h","at":"wss://moved","relays":[]})");
  EXPECT_EQ(host_place(paths_, config), "wss://moved");
}

}  // namespace
}  // namespace velbrook::service
