// Installing, updating and removing the service end to end: fake systemctl
// and friends (tests/peers/service_tools) first on PATH, and the stand-in
// service program copied from a folder that plays the desktop program's.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "file_checks.h"
#include "velbrook/platform/process.h"
#include "velbrook/service/install.h"
#include "velbrook/service/pipe.h"
#include "velbrook/service/registration.h"

namespace velbrook::service {
namespace {

using namespace std::chrono_literals;
using testing::mode_of;
using testing::names_in;
using testing::slurp;
using testing::spit;
using testing::TempDir;

const Path tools_script = Path(VELBROOK_SOURCE_DIR) / "tests/peers/service_tools/fake_tools.py";
const Path standin = Path(VELBROOK_BINARY_DIR) / "test-helpers/velbrook_standin_service";

class ScopedEnv {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::optional<std::uint64_t> pid_in(const Path& file) {
  std::ifstream in(file);
  std::uint64_t pid = 0;
  if (in >> pid) return pid;
  return std::nullopt;
}

class InstallService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(standin)) << standin;
    for (const Path& p : {tools_, state_, app_}) std::filesystem::create_directories(p);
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
    env_.set("VELBROOK_STANDIN_START_FAILS", std::nullopt);
    env_.set("VELBROOK_STANDIN_SILENT", std::nullopt);
    env_.set("HOME", (dir_ / "user").string());
    paths_ = Paths::from_env();
    make_app(app_, "");
    t_.poll = 10ms;
    t_.up = 5s;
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

  // A folder that holds the programs as the desktop program ships them; a
  // different trailer makes a different program file.
  static void make_app(const Path& folder, const std::string& trailer) {
    std::filesystem::create_directories(folder);
    const std::string program = slurp(standin) + trailer;
    for (const char* name : program_names) {
      spit(folder / name, program);
      ::chmod((folder / name).c_str(), 0755);
    }
  }

  void knobs(const std::string& json) { spit(paths_.home / "standin.json", json); }

  // What the running service answers on its pipe.
  std::string answer() {
    auto h = connect_pipe(paths_.attach_socket(), t_);
    if (!h) return "no answer: " + h.error().text;
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(h->get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  std::string exe_of(std::uint64_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  }

  bool alive(std::uint64_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid) + "/exe"); }

  std::string exe_text() { return platform::exe_path()->string(); }

  TempDir dir_;
  Path tools_ = dir_ / "tools", state_ = dir_ / "state", app_ = dir_ / "app";
  ScopedEnv env_;
  Paths paths_;
  Timings t_;
};

TEST_F(InstallService, InstallUpdateAndRemove) {
  // First install: the programs are copied executable, the unit written,
  // the service started and the claim written once it answers.
  auto r = start_service_blocking(app_, t_);
  ASSERT_TRUE(r) << json::to_text(r.error().serialize());
  for (const char* name : program_names) {
    EXPECT_EQ(slurp(paths_.bin_dir() / name), slurp(app_ / name)) << name;
    EXPECT_EQ(mode_of(paths_.bin_dir() / name), 0755u) << name;
  }
  const Path unit = dir_ / "units" / "velbrookd.service";
  EXPECT_NE(slurp(unit).find("ExecStart="), std::string::npos);
  EXPECT_EQ(answer(), "{\"version\":\"0.1.4\"}\n");
  EXPECT_EQ(slurp(paths_.owner_file()), exe_text());
  EXPECT_EQ(mode_of(paths_.owner_file()), 0600u);
  EXPECT_EQ(registered_program(paths_), (Registered{true, paths_.service_program().string()}));
  EXPECT_TRUE(desktop_owns_service(paths_));
  const auto first = pid_in(paths_.pid_file());
  ASSERT_TRUE(first);
  EXPECT_EQ(exe_of(*first), paths_.service_program().string());

  // The same programs again and no need to restart: the service is left.
  ASSERT_TRUE(update_service_blocking(app_, paths_, false, t_));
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
  EXPECT_EQ(answer(), "{\"version\":\"0.1.5\"}\n");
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
  ASSERT_TRUE(start_service_blocking(app_, t_));
  const auto first = pid_in(paths_.pid_file());
  ASSERT_TRUE(first);
  ASSERT_TRUE(update_service_blocking(app_, paths_, true, t_));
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
  t_.up = 400ms;
  auto r = start_service_blocking(app_, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EnableProblem::start("cannot open the terminal server: permission denied",
                                            paths_.log_file().string()));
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
  std::filesystem::remove(app_ / desktop_program_name);
  auto r = start_service_blocking(app_, t_);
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
