// Installing, updating and removing the service end to end: fake systemctl
// and friends (tests/peers/service_tools) first on PATH, and the velbrookd
// stand-in with the desktop program's stand-in taken from the folder where
// the build puts both (tests/peers/velbrookd), as the desktop program takes
// them from its own folder.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "file_checks.h"
#include "scoped_env.h"
#include "velbrook/json/reader.h"
#include "velbrook/net/direct.h"
#include "velbrook/net/parts.h"
#include "velbrook/platform/process.h"
#include "velbrook/rt/rt.h"
#include "velbrook/service/devices.h"
#include "velbrook/service/install.h"
#include "velbrook/service/pipe.h"
#include "velbrook/service/registration.h"
#include "velbrook/service/status.h"

namespace velbrook::service {
namespace {

using namespace std::chrono_literals;
using testing::mode_of;
using testing::names_in;
using testing::slurp;
using testing::spit;
using testing::TempDir;

const Path tools_script = Path(VELBROOK_SOURCE_DIR) / "tests/peers/service_tools/fake_tools.py";
const Path programs = Path(VELBROOK_PROGRAMS_DIR);

using testing::ScopedEnv;

std::optional<std::uint64_t> pid_in(const Path& file) {
  std::ifstream in(file);
  std::uint64_t pid = 0;
  if (in >> pid) return pid;
  return std::nullopt;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The status of the service of a home, asked as the link to the local
// service asks: the pipe opened in the blocking or the asynchronous form, a
// session with a fresh key against keys/host.json, "local" on a control
// stream, its data read as a `Local`.
rt::Awaitable<Result<Local, std::string>> ask_local(Paths paths, Timings t, bool blocking_open) {
  namespace asio = rt::asio;
  using Socket = asio::local::stream_protocol::socket;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Socket> socket;
  if (blocking_open) {
    auto h = connect_pipe(paths.attach_socket(), t);
    if (!h) co_return fail("open: " + h.error().display());
    socket.emplace(ex);
    socket->assign(asio::local::stream_protocol(), h->release());
  } else {
    auto s = co_await connect_pipe_async(paths.attach_socket(), t);
    if (!s) co_return fail("open: " + s.error().display());
    socket.emplace(std::move(*s));
  }
  auto host = load_or_create_host_key(paths);
  if (!host) co_return fail("host key: " + host.error().display());
  auto mine = noise::Keypair::generate();
  if (!mine) co_return fail("key pair: " + mine.error().message());
  auto session = co_await net::dial_direct(std::move(*socket), mine->private_key, host->public_key, {});
  if (!session) co_return fail("handshake: " + session.error().to_string());
  auto stream = co_await session->open(bytes(R"({"kind":"control"})"));
  if (!stream) co_return fail("control stream: " + stream.error().text());
  if (auto w = co_await stream->write(bytes(R"({"id":7,"op":"local"})")); !w)
    co_return fail("request: " + w.error().text());
  std::vector<std::uint8_t> acc;
  for (;;) {
    auto ev = co_await stream->recv();
    if (!ev) co_return fail(std::string("connection lost"));
    auto* d = std::get_if<net::StreamData>(&*ev);
    if (!d) co_return fail(std::string("the control stream ended"));
    stream->consumed(d->bytes.size());
    auto j = net::join_parts(acc, std::move(d->bytes));
    auto* whole = std::get_if<net::Whole>(&j);
    if (!whole) continue;
    auto v = json::parse(std::string(whole->bytes.begin(), whole->bytes.end()));
    if (!v) co_return fail("reply: " + v.error().text());
    const json::Value* re = v->find("re");
    if (!re || !re->is_number() || re->as_number().kind() != json::Number::Kind::u64 ||
        re->as_number().as_u64() != 7)
      continue;  // a push, not the reply
    const json::Value* data = v->find("data");
    if (!data) co_return fail("reply without data: " + json::to_text(*v));
    auto local = Local::read(*data);
    if (!local) co_return fail("status: " + local.error().text());
    co_return std::move(*local);
  }
}

class InstallService : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : program_names) ASSERT_TRUE(std::filesystem::exists(programs / name)) << name;
    for (const Path& p : {tools_, state_}) std::filesystem::create_directories(p);
    for (const char* t : {"systemctl", "reg", "taskkill", "launchctl", "id", "hostname"}) {
      std::filesystem::create_symlink(tools_script, tools_ / t);
    }
    env_.set("PATH", tools_.string() + ":" + std::getenv("PATH"));
    env_.set("FAKE_TOOLS_STATE", state_.string());
    env_.set("FAKE_TOOLS_FAIL", std::nullopt);
    env_.set("VELBROOK_HOME", (dir_ / "home").string());
    env_.set("VELBROOK_SERVICE_DIR", (dir_ / "units").string());
    env_.set("VELBROOK_SERVICE_NAME", std::nullopt);
    env_.set("VELBROOK_TMUX_SOCKET", std::nullopt);
    env_.set("HOME", (dir_ / "user").string());
    paths_ = Paths::from_env();
    t_.poll = 10ms;
    t_.up = 20s;  // ends as soon as the service answers; the stand-in may start slowly under load
    t_.down = 2s;
    t_.busy_sleep = 1ms;
    t_.busy_tries = 5;
    t_.kill_grace = 1s;
  }

  void TearDown() override {
    // Whatever still runs a stand-in of this home is ended by its id.
    std::vector<Path> pid_files = {paths_.pid_file()};
    for (const auto& e : std::filesystem::directory_iterator(state_)) {
      if (e.path().extension() == ".pid") pid_files.push_back(e.path());
    }
    for (const auto& f : pid_files) {
      if (auto pid = pid_in(f)) (void)platform::stop_process(*pid, paths_.service_program(), {1s, 10ms});
    }
  }

  // A folder that holds the stand-in programs as another build of the
  // desktop program ships them: a trailer makes different files that run
  // the same.
  static void make_app(const Path& folder, const std::string& trailer) {
    std::filesystem::create_directories(folder);
    for (const char* name : program_names) {
      spit(folder / name, slurp(programs / name) + trailer);
      ::chmod((folder / name).c_str(), 0755);
    }
  }

  void knobs(const std::string& json) { spit(paths_.home / "standin.json", json); }

  // The version in the running service's status, asked over the pipe in
  // each of its two forms; both must agree.
  std::string version_answered() {
    std::string seen[2];
    for (bool blocking : {true, false}) {
      rt::Runtime rt;
      auto r = rt.block_on_for(ask_local(paths_, t_, blocking), 20000ms);
      std::string& out = seen[blocking ? 0 : 1];
      if (!r) out = "no answer: " + r.error().text;
      else if (!*r) out = "no answer: " + r->error();
      else out = (*r)->version;
    }
    EXPECT_EQ(seen[0], seen[1]) << "blocking and asynchronous open differ";
    return seen[0];
  }

  std::string exe_of(std::uint64_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  }

  bool alive(std::uint64_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid) + "/exe"); }

  std::string exe_text() { return platform::exe_path()->string(); }

  TempDir dir_;
  Path tools_ = dir_ / "tools", state_ = dir_ / "state";
  ScopedEnv env_;
  Paths paths_;
  Timings t_;
};

TEST_F(InstallService, InstallUpdateAndRemove) {
  // First install, straight from the build's programs folder: the programs
  // are copied executable, the unit written, the service started and the
  // claim written once it answers.
  auto r = start_service_blocking(programs, t_);
  ASSERT_TRUE(r) << json::to_text(r.error().serialize());
  for (const char* name : program_names) {
    EXPECT_EQ(slurp(paths_.bin_dir() / name), slurp(programs / name)) << name;
    EXPECT_EQ(mode_of(paths_.bin_dir() / name), 0755u) << name;
  }
  const Path unit = dir_ / "units" / "velbrookd.service";
  EXPECT_NE(slurp(unit).find("ExecStart="), std::string::npos);
  EXPECT_EQ(version_answered(), VELBROOK_VERSION);
  EXPECT_EQ(slurp(paths_.owner_file()), exe_text());
  EXPECT_EQ(mode_of(paths_.owner_file()), 0600u);
  EXPECT_EQ(registered_program(paths_), (Registered{true, paths_.service_program().string()}));
  EXPECT_TRUE(desktop_owns_service(paths_));
  const auto first = pid_in(paths_.pid_file());
  ASSERT_TRUE(first);
  EXPECT_EQ(exe_of(*first), paths_.service_program().string());

  // The same programs again and no need to restart: the service is left.
  ASSERT_TRUE(update_service_blocking(programs, paths_, false, t_));
  EXPECT_EQ(pid_in(paths_.pid_file()), first);

  // An update while the old one runs: its file is moved aside, the new
  // program starts in its place and answers.
  const Path next = dir_ / "app2";
  make_app(next, std::string("\0next build", 11));
  knobs(R"({"version":"0.1.5"})");
  r = update_service_blocking(next, paths_, false, t_);
  ASSERT_TRUE(r) << json::to_text(r.error().serialize());
  EXPECT_FALSE(alive(*first));
  const auto second = pid_in(paths_.pid_file());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(exe_of(*second), paths_.service_program().string());
  EXPECT_EQ(slurp(paths_.service_program()), slurp(next / service_program_name));
  EXPECT_EQ(version_answered(), "0.1.5");
  for (const auto& n : names_in(paths_.bin_dir())) {
    EXPECT_TRUE(n == service_program_name || n == desktop_program_name) << n;  // no staged or old copies
  }
  EXPECT_TRUE(desktop_owns_service(paths_));

  // The claim names this very program, exactly.
  spit(paths_.owner_file(), exe_text() + "\n");
  EXPECT_FALSE(desktop_owns_service(paths_));
  std::string other_case = exe_text();
  other_case.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(other_case.back())));
  spit(paths_.owner_file(), other_case);
  EXPECT_FALSE(desktop_owns_service(paths_));
  spit(paths_.owner_file(), exe_text());
  EXPECT_TRUE(desktop_owns_service(paths_));

  // Removal stops and unregisters, and clears the claim.
  ASSERT_TRUE(remove_desktop_service(paths_, t_));
  EXPECT_FALSE(alive(*second));
  EXPECT_FALSE(daemon_is_up(paths_, t_));
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(std::filesystem::exists(paths_.owner_file()));
  EXPECT_EQ(registered_program(paths_), Registered{});
  EXPECT_FALSE(desktop_owns_service(paths_));
}

TEST_F(InstallService, ForcedUpdateRestartsTheSameProgram) {
  ASSERT_TRUE(start_service_blocking(programs, t_));
  const auto first = pid_in(paths_.pid_file());
  ASSERT_TRUE(first);
  ASSERT_TRUE(update_service_blocking(programs, paths_, true, t_));
  const auto second = pid_in(paths_.pid_file());
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(alive(*first));
  EXPECT_TRUE(daemon_is_up(paths_, t_));
}

TEST_F(InstallService, FailedStartGivesTheLastLogLine) {
  ASSERT_TRUE(paths_.ensure_dirs());
  spit(paths_.log_file(), "an older run failed long ago\n");
  knobs(R"({"start_fails_with":"cannot open the terminal server: permission denied"})");
  // The service never comes up, so the whole wait passes: long enough for
  // the stand-in, even a slow one, to have logged why it did not start.
  t_.up = 3s;
  auto r = start_service_blocking(programs, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EnableProblem::start("cannot open the terminal server: permission denied",
                                            paths_.log_file().string()));
  EXPECT_FALSE(std::filesystem::exists(paths_.owner_file()));
  EXPECT_FALSE(desktop_owns_service(paths_));
}

TEST_F(InstallService, UpdateToABuildThatCannotStart) {
  ASSERT_TRUE(start_service_blocking(programs, t_));
  const auto old = pid_in(paths_.pid_file());
  ASSERT_TRUE(old);
  ASSERT_TRUE(desktop_owns_service(paths_));

  // The old service is stopped for the new program, which then fails: the
  // problem names the new one's last log line and the claim is gone.
  const Path next = dir_ / "app2";
  make_app(next, std::string("\0broken build", 13));
  knobs(R"({"start_fails_with":"the relay refused this build"})");
  t_.up = 3s;
  auto r = update_service_blocking(next, paths_, false, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EnableProblem::start("the relay refused this build", paths_.log_file().string()));
  EXPECT_FALSE(alive(*old));
  EXPECT_FALSE(daemon_is_up(paths_, t_));
  EXPECT_EQ(slurp(paths_.service_program()), slurp(next / service_program_name));
  EXPECT_FALSE(std::filesystem::exists(paths_.owner_file()));
  EXPECT_FALSE(desktop_owns_service(paths_));
}

TEST_F(InstallService, FailedStartWithoutALogLineGivesTheFailure) {
  ASSERT_TRUE(paths_.ensure_dirs());
  spit(paths_.log_file(), "an older run failed long ago\n");
  env_.set("FAKE_TOOLS_FAIL", "systemctl:enable");
  auto r = bring_up_service_blocking(paths_, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EnableProblem::start("systemctl could not start velbrookd: fake systemctl: enable failed",
                                            paths_.log_file().string()));
}

TEST_F(InstallService, MissingProgramIsACopyProblem) {
  // An app folder that holds the service program only.
  const Path app = dir_ / "app";
  std::filesystem::create_directories(app);
  std::filesystem::copy_file(programs / service_program_name, app / service_program_name);
  auto r = start_service_blocking(app, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EnableProblem::copy(std::string(desktop_program_name) +
                                           " cannot be taken from the app: No such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "units" / "velbrookd.service"));
}

TEST(AppFolder, IsTheFolderOfThisProgram) {
  auto f = app_folder();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, platform::exe_path()->parent_path());
}

}  // namespace
}  // namespace velbrook::service
