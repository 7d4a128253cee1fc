// Registration against real stand-in processes: fake systemctl, reg,
// taskkill, launchctl, id and hostname (tests/peers/service_tools) first on
// PATH, and the velbrookd stand-in (tests/peers/velbrookd) as the service.
#include "velbrook/service/registration.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "scoped_env.h"
#include "temp_dir.h"
#include "velbrook/platform/process.h"
#include "velbrook/service/pipe.h"

namespace velbrook::service {
namespace {

using namespace std::chrono_literals;
using platform::MapEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

const Path tools_script = Path(VELBROOK_SOURCE_DIR) / "tests/peers/service_tools/fake_tools.py";
const Path standin = Path(VELBROOK_PROGRAMS_DIR) / "velbrookd";

Timings fast() {
  Timings t;
  t.poll = 10ms;
  t.up = 20s;  // ends as soon as the service answers
  t.down = 2s;
  t.unload = 1s;
  t.busy_sleep = 1ms;
  t.busy_tries = 5;
  t.kill_grace = 1s;
  return t;
}

using testing::ScopedEnv;

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(standin)) << standin;
    tools_ = dir_ / "tools";
    state_ = dir_ / "state";
    units_ = dir_ / "units";
    std::filesystem::create_directories(tools_);
    std::filesystem::create_directories(state_);
    for (const char* t : {"systemctl", "reg", "taskkill", "launchctl", "id", "hostname"}) {
      std::filesystem::create_symlink(tools_script, tools_ / t);
    }
    env_.set("PATH", tools_.string() + ":" + std::getenv("PATH"));
    env_.set("FAKE_TOOLS_STATE", state_.string());
    env_.set("FAKE_TOOLS_FAIL", std::nullopt);
    env_.set("FAKE_UID", std::nullopt);
    env_.set("VELBROOK_HOME", (dir_ / "home").string());
    env_.set("VELBROOK_SERVICE_DIR", units_.string());
    env_.set("VELBROOK_SERVICE_NAME", std::nullopt);
    env_.set("VELBROOK_TMUX_SOCKET", std::nullopt);
    env_.set("HOME", (dir_ / "user").string());
    paths_ = Paths::from_env();
    ASSERT_TRUE(paths_.ensure_dirs());
    std::filesystem::create_directories(paths_.bin_dir());
    std::filesystem::copy_file(standin, paths_.service_program());
  }

  void TearDown() override {
    // Whatever still runs the stand-in of this home is ended by its id.
    std::vector<Path> pid_files = {paths_.pid_file()};
    for (const auto& e : std::filesystem::directory_iterator(state_)) {
      if (e.path().extension() == ".pid") pid_files.push_back(e.path());
    }
    for (const auto& f : pid_files) {
      std::ifstream in(f);
      std::uint64_t pid = 0;
      if (in >> pid) (void)platform::stop_process(pid, paths_.service_program(), {1s, 10ms});
    }
  }

  // The stand-in's knobs for its next start.
  void knobs(const std::string& json) { spit(paths_.home / "standin.json", json); }

  // One variable of a running process's environment.
  static std::optional<std::string> env_of(std::uint64_t pid, const std::string& name) {
    const std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      const std::string_view entry(env.data() + at, end - at);
      if (entry.starts_with(name + "=")) return std::string(entry.substr(name.size() + 1));
      at = end + 1;
    }
    return std::nullopt;
  }

  ServiceDef def(ServiceKind kind) {
    auto d = ServiceDef::create(paths_, paths_.service_program(), platform::process_env(),
                                platform::user_home(platform::process_env()), kind);
    EXPECT_TRUE(d) << d.error().text;
    return *d;
  }

  // The logged calls, optionally of one tool only (the service's login
  // shell runs `id -u` itself from /etc/profile).
  std::vector<std::string> log(const std::string& tool = "") {
    std::vector<std::string> lines;
    std::ifstream in(state_ / "log");
    for (std::string l; std::getline(in, l);) {
      if (tool.empty() || l.rfind("[\"" + tool + "\"", 0) == 0) lines.push_back(l);
    }
    return lines;
  }
  void clear_log() { std::filesystem::remove(state_ / "log"); }

  std::optional<std::uint64_t> running_pid() {
    std::ifstream in(paths_.pid_file());
    std::uint64_t pid = 0;
    if (in >> pid) return pid;
    return std::nullopt;
  }

  TempDir dir_;
  Path tools_, state_, units_;
  ScopedEnv env_;
  Paths paths_;
  Timings t_ = fast();
};

TEST_F(Registration, SystemdInstallStartsTheUnitAndUninstallEndsIt) {
  env_.set("VELBROOK_TMUX_SOCKET", "t$1 %x");
  paths_ = Paths::from_env();
  const ServiceDef d = def(ServiceKind::Systemd);
  EXPECT_EQ(d.file, units_ / "velbrookd.service");
  EXPECT_FALSE(d.is_registered(t_));
  EXPECT_FALSE(daemon_is_up(paths_, t_));
  spit(paths_.owner_file(), "/the/app");

  auto r = d.install(paths_, t_);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(daemon_is_up(paths_, t_));
  EXPECT_FALSE(std::filesystem::exists(paths_.owner_file()));  // the claim is cleared
  EXPECT_EQ(slurp(d.file), d.text);
  struct stat st {};
  ::stat(d.file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(log("systemctl"), (std::vector<std::string>{
                       R"(["systemctl", "--user", "is-enabled", "velbrookd"])",
                       R"(["systemctl", "--user", "daemon-reload"])",
                       R"(["systemctl", "--user", "stop", "velbrookd"])",
                       R"(["systemctl", "--user", "enable", "--now", "velbrookd"])",
                   }));
  EXPECT_TRUE(d.is_registered(t_));
  // The service got the environment of the unit, "$" and "%" as they were.
  const auto pid = running_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(env_of(*pid, "VELBROOK_HOME"), paths_.home.string());
  EXPECT_EQ(env_of(*pid, "VELBROOK_TMUX_SOCKET"), "t$1 %x");

  clear_log();
  spit(paths_.owner_file(), "/the/app");
  auto removed = d.uninstall(paths_, t_);
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(daemon_is_up(paths_, t_));
  EXPECT_FALSE(std::filesystem::exists(d.file));
  EXPECT_FALSE(std::filesystem::exists(paths_.owner_file()));
  EXPECT_EQ(log(), (std::vector<std::string>{
                       R"(["systemctl", "--user", "disable", "--now", "velbrookd"])",
                       R"(["systemctl", "--user", "daemon-reload"])",
                   }));
  // Uninstalling again: nothing existed, the same commands run.
  auto again = d.uninstall(paths_, t_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(Registration, SystemdReinstallStopsTheRunningServiceFirst) {
  const ServiceDef d = def(ServiceKind::Systemd);
  ASSERT_TRUE(d.install(paths_, t_));
  const auto first = running_pid();
  ASSERT_TRUE(first);
  ASSERT_TRUE(d.install(paths_, t_));
  const auto second = running_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*first) + "/exe"));
}

TEST_F(Registration, SystemdFailuresCarryTheCommandsText) {
  const ServiceDef d = def(ServiceKind::Systemd);
  env_.set("FAKE_TOOLS_FAIL", "systemctl:daemon-reload");
  auto r = d.install(paths_, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "systemctl --user is not usable here: fake systemctl: daemon-reload failed");
  EXPECT_EQ(slurp(d.file), d.text);  // what was done stays done

  env_.set("FAKE_TOOLS_FAIL", "systemctl:enable");
  r = d.install(paths_, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "systemctl could not start velbrookd: fake systemctl: enable failed");
}

TEST_F(Registration, ServiceThatNeverAnswersNamesTheLog) {
  knobs(R"({"never_listens":true})");
  const ServiceDef d = def(ServiceKind::Systemd);
  t_.up = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = d.install(paths_, t_);
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(r.error().text,
            "installed, but the daemon did not come up; see " + paths_.log_file().string());
  ASSERT_TRUE(d.uninstall(paths_, t_));  // ends the silent service too
}

TEST_F(Registration, TooLongHomeFailsBeforeAnythingChanges) {
  const Paths long_home{dir_ / std::string(110, 'h'), "velbrook"};
  const ServiceDef d = def(ServiceKind::Systemd);
  auto r = d.install(long_home, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, std::errc::filename_too_long);
  EXPECT_NE(r.error().text.find("is too long"), std::string::npos);
  EXPECT_TRUE(log().empty());
  EXPECT_FALSE(std::filesystem::exists(long_home.home));
}

TEST_F(Registration, WindowsKindByItsCommandLines) {
  const ServiceDef d = def(ServiceKind::Windows);
  EXPECT_EQ(d.file, units_ / "velbrookd.startup");
  spit(paths_.owner_file(), "/the/app");
  auto r = d.install(paths_, t_);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(daemon_is_up(paths_, t_));
  EXPECT_FALSE(std::filesystem::exists(paths_.owner_file()));
  const std::string text = "\\\"" + paths_.service_program().string() + "\\\" start";
  // (The service runs `hostname` itself for its greeting.)
  EXPECT_EQ(log("reg"), (std::vector<std::string>{
                       R"(["reg", "add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "velbrookd", "/t", "REG_SZ", "/d", ")" +
                           text + R"(", "/f"])",
                   }));
  EXPECT_TRUE(d.is_registered(t_));

  clear_log();
  auto removed = d.uninstall(paths_, t_);
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(daemon_is_up(paths_, t_));  // stopped by its id
  EXPECT_EQ(log(), (std::vector<std::string>{
                       R"(["reg", "delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "velbrookd", "/f"])",
                   }));
  clear_log();
  auto again = d.uninstall(paths_, t_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       R"(["reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "velbrookd"])",
                       R"(["reg", "delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "velbrookd", "/f"])",
                   }));
}

TEST_F(Registration, WindowsKindFailures) {
  const ServiceDef d = def(ServiceKind::Windows);
  env_.set("FAKE_TOOLS_FAIL", "reg:add");
  auto r = d.install(paths_, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the entry to start at login could not be written: ERROR: fake reg add failed");

  env_.set("FAKE_TOOLS_FAIL", std::nullopt);
  knobs(R"({"start_fails_with":"no relay configured"})");
  r = d.install(paths_, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the daemon could not be started");

  ServiceDef broken = d;
  broken.text = "\"no closing quote";
  std::filesystem::remove(paths_.home / "standin.json");
  r = broken.install(paths_, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no program to start");

  broken.text = "\"" + (dir_ / "missing").string() + "\" start";
  r = broken.install(paths_, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, std::errc::no_such_file_or_directory);
}

TEST_F(Registration, LaunchdKindByItsCommandLines) {
  env_.set("FAKE_UID", "1234");
  const ServiceDef d = def(ServiceKind::Launchd);
  auto target = launchd_target(d);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->first, "gui/1234");
  EXPECT_EQ(target->second, "gui/1234/com.velbrook.velbrookd");
  clear_log();
  spit(paths_.owner_file(), "/the/app");

  auto r = d.install(paths_, t_);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(daemon_is_up(paths_, t_));
  EXPECT_FALSE(std::filesystem::exists(paths_.owner_file()));  // every kind clears the claim
  const std::string file = d.file.string();
  auto calls = log();
  calls.resize(std::min<std::size_t>(calls.size(), 5));  // later ones come from the login shell
  EXPECT_EQ(calls, (std::vector<std::string>{
                       R"(["id", "-u"])",
                       R"(["id", "-u"])",
                       R"(["launchctl", "print", "gui/1234/com.velbrook.velbrookd"])",
                       R"(["launchctl", "enable", "gui/1234/com.velbrook.velbrookd"])",
                       R"(["launchctl", "bootstrap", "gui/1234", ")" + file + R"("])",
                   }));
  // A second install boots the loaded one out first and waits for it.
  clear_log();
  ASSERT_TRUE(d.install(paths_, t_));
  const auto l = log();
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[3], R"(["launchctl", "bootout", "gui/1234/com.velbrook.velbrookd"])");

  clear_log();
  spit(paths_.owner_file(), "/the/app");
  auto removed = d.uninstall(paths_, t_);
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(daemon_is_up(paths_, t_));
  EXPECT_FALSE(std::filesystem::exists(d.file));
  EXPECT_FALSE(std::filesystem::exists(paths_.owner_file()));
}

TEST_F(Registration, LaunchdFailures) {
  const ServiceDef d = def(ServiceKind::Launchd);
  env_.set("FAKE_UID", "");
  auto r = d.install(paths_, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "cannot tell the user id");
  EXPECT_FALSE(d.is_registered(t_));
  auto u = d.uninstall(paths_, t_);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text, "cannot tell the user id");

  env_.set("FAKE_UID", std::nullopt);
  env_.set("FAKE_TOOLS_FAIL", "launchctl:bootstrap");
  r = d.install(paths_, t_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "launchctl could not load " + d.file.string() + ": fake launchctl: bootstrap failed");
}

TEST_F(Registration, StopByIdOnlyEndsThisHomesServiceProgram) {
  // The pid file names a process that is not the service program.
  auto other = platform::start_detached(platform::Command{"sleep", {"30"}});
  ASSERT_TRUE(other);
  const ServiceDef d = def(ServiceKind::Systemd);
  ASSERT_TRUE(d.install(paths_, t_));
  const auto real = running_pid();
  ASSERT_TRUE(real);
  spit(paths_.pid_file(), std::to_string(*other) + "\n");
  t_.down = 200ms;
  stop_daemon_by_pid(paths_, t_);
  EXPECT_EQ(platform::wait_exit(*other, 50ms), std::nullopt);  // left alone
  EXPECT_TRUE(daemon_is_up(paths_, t_));
  ::kill(*other, SIGKILL);
  platform::wait_exit(*other, 5s);

  spit(paths_.pid_file(), " " + std::to_string(*real) + "\r\n");
  stop_daemon_by_pid(paths_, t_);
  EXPECT_FALSE(daemon_is_up(paths_, t_));
}

TEST_F(Registration, StopByIdWithoutARunningServiceDoesNothing) {
  spit(paths_.pid_file(), "1\n");
  const auto start = std::chrono::steady_clock::now();
  stop_daemon_by_pid(paths_, Timings{});  // the pipe does not open: at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ParsePid, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"1234\n", 1234}, {"  +77 ", 77}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"12a", std::nullopt}, {"-5", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"1 2", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid(c.text), c.pid) << c.text;
}

TEST(CommandLines, WindowsAndLaunchdForms) {
  ServiceDef d;
  d.name = "velbrookd";
  d.text = "\"C:\\a b\\velbrookd.exe\" start";
  const auto add = reg_add(d);
  EXPECT_EQ(add.program, "reg");
  EXPECT_EQ(add.args, (std::vector<std::string>{"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                                "/v", "velbrookd", "/t", "REG_SZ", "/d", d.text, "/f"}));
  EXPECT_EQ(reg_query(d).args, (std::vector<std::string>{"query", run_key, "/v", "velbrookd"}));
  EXPECT_EQ(reg_delete(d).args, (std::vector<std::string>{"delete", run_key, "/v", "velbrookd", "/f"}));
  const auto kill = taskkill(1234);
  EXPECT_EQ(kill.program, "taskkill");
  EXPECT_EQ(kill.args, (std::vector<std::string>{"/F", "/PID", "1234"}));
  EXPECT_EQ(systemctl({"is-enabled", "x"}).args, (std::vector<std::string>{"--user", "is-enabled", "x"}));
}

TEST(RunCaptured, JoinsAndTrimsBothStreams) {
  auto r = run_captured({"/bin/sh", {"-c", "printf ' a\\n'; printf 'b\\n\\n' >&2; exit 0"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->text, "a\nb");
  auto bad = run_captured({"/bin/sh", {"-c", "printf '\\377'; exit 2"}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->success);
  EXPECT_EQ(bad->text, "\xef\xbf\xbd");
}

TEST(RunCaptured, CannotRunNamesTheProgramQuoted) {
  auto r = run_captured({"velbrook-no-\"such\"\\tool", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "cannot run \"velbrook-no-\\\"such\\\"\\\\tool\": No such file or directory");
  EXPECT_EQ(r.error().cause, std::errc::no_such_file_or_directory);
  EXPECT_EQ(debug_quote("a\nb\x01"), "\"a\\nb\\u{1}\"");
}

TEST(FindProgram, ExecutableRegularFilesOnPath) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "c/tool");  // a folder of that name
  spit(dir / "a/tool", "not executable");
  spit(dir / "b/tool", "#!/bin/sh\n");
  ::chmod((dir / "b/tool").c_str(), 0755);
  const std::string path = (dir / "c").string() + "::" + (dir / "a").string() + ":" + (dir / "b").string();
  EXPECT_EQ(find_program("tool", MapEnv{{"PATH", path}}), dir / "b/tool");
  EXPECT_EQ(find_program("other", MapEnv{{"PATH", path}}), std::nullopt);
  EXPECT_EQ(find_program("tool", MapEnv{}), std::nullopt);
}

TEST(FindProgram, WindowsCandidates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(windows_candidates("C:\\bin;\"D:\\x;y\\\";E:\\", std::nullopt, "claude"),
            (V{"C:\\bin\\claude.COM", "C:\\bin\\claude.EXE", "C:\\bin\\claude.BAT", "C:\\bin\\claude.CMD",
               "D:\\x;y\\claude.COM", "D:\\x;y\\claude.EXE", "D:\\x;y\\claude.BAT", "D:\\x;y\\claude.CMD",
               "E:\\claude.COM", "E:\\claude.EXE", "E:\\claude.BAT", "E:\\claude.CMD"}));
  EXPECT_EQ(windows_candidates("C:\\bin", std::string(""), "claude"), (V{"C:\\bin\\claude"}));
  EXPECT_EQ(windows_candidates("C:\\bin", std::string(".EXE;"), "claude"),
            (V{"C:\\bin\\claude.EXE", "C:\\bin\\claude"}));
  EXPECT_TRUE(windows_candidates(std::nullopt, std::nullopt, "claude").empty());
  EXPECT_EQ(windows_search_path("a;;\"b\""), (V{"a", "", "b"}));
  auto found = windows_find_program("C:\\a;C:\\b", std::nullopt, "codex",
                                    [](const std::string& c) { return c == "C:\\b\\codex.CMD" || c == "C:\\b\\codex.BAT"; });
  EXPECT_EQ(found, "C:\\b\\codex.BAT");
}

TEST(HostName, EnvironmentThenTheHostnameCommand) {
  TempDir dir;
  std::filesystem::create_symlink(tools_script, dir / "hostname");
  ScopedEnv env;
  env.set("PATH", (dir.path()).string() + ":" + std::getenv("PATH"));
  env.set("FAKE_TOOLS_STATE", dir.path().string());
  struct Case {
    MapEnv vars;
    std::optional<std::string> output;
    std::string name;
  };
  const Case cases[] = {
      {{{"COMPUTERNAME", " Desk "}}, "ignored\n", " Desk "},
      {{{"COMPUTERNAME", ""}}, "mac.local.local\n", "mac"},
      {{{"COMPUTERNAME", "\xff"}}, "  box \n", "box"},
      {{}, ".local\n", "computer"},
      {{}, "", "computer"},
      {{}, "a\xff\n", "a\xef\xbf\xbd"},
      {{}, "x.local .local\n", "x.local "},
  };
  for (const auto& c : cases) {
    env.set("FAKE_HOSTNAME", c.output);
    EXPECT_EQ(compute_host_name(c.vars), c.name);
  }
  // Without any hostname program the fallback holds.
  env.set("PATH", dir.path().string() + "/none");
  EXPECT_EQ(compute_host_name(MapEnv{}), "computer");
  EXPECT_EQ(&host_name(), &host_name());
}

TEST(WaitFor, TestsOnceMoreAfterTheDeadline) {
  Timings t;
  t.poll = 20ms;
  int calls = 0;
  EXPECT_FALSE(wait_for([&] { return ++calls < 0; }, 50ms, t));
  EXPECT_GE(calls, 3);
  EXPECT_LE(calls, 5);
  calls = 0;
  EXPECT_TRUE(wait_for([&] { return ++calls == 2; }, 5s, t));
  EXPECT_EQ(calls, 2);
  calls = 0;
  EXPECT_TRUE(wait_for([&] { return ++calls == 1; }, 0ms, t));  // the last test alone
}

}  // namespace
}  // namespace velbrook::service
