#include "velbrook/service/definition.h"

#include <gtest/gtest.h>

#include "velbrook/service/registration.h"

namespace velbrook::service {
namespace {

using platform::MapEnv;

const Paths home{"/home/ann/.velbrook", "velbrook"};

Result<ServiceDef, Error> make(const MapEnv& env, ServiceKind kind,
                               const Path& program = "/home/ann/.velbrook/bin/velbrookd",
                               std::optional<Path> user_home = Path("/home/ann")) {
  return ServiceDef::create(home, program, env, user_home, kind);
}

TEST(Definition, SystemdUnitWithoutEnvironment) {
  auto def = make({{"SHELL", "/bin/bash"}}, ServiceKind::Systemd);
  ASSERT_TRUE(def) << def.error().text;
  EXPECT_EQ(def->name, "velbrookd");
  EXPECT_EQ(def->file, "/home/ann/.config/systemd/user/velbrookd.service");
  EXPECT_EQ(def->kind, ServiceKind::Systemd);
  EXPECT_EQ(def->text,
            "[Unit]\n"
            "Description=velbrookd, terminals on this computer for your phone\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/bin/bash\" -lc \"exec '/home/ann/.velbrook/bin/velbrookd' run\"\n"
            "Restart=on-failure\n"
            "RestartSec=10\n"
            "# Terminals live in tmux and must outlive the daemon.\n"
            "KillMode=process\n"
            "StandardOutput=append:/home/ann/.velbrook/logs/velbrookd.log\n"
            "StandardError=append:/home/ann/.velbrook/logs/velbrookd.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(Definition, SystemdUnitWithEnvironmentAndAwkwardCharacters) {
  const Paths odd{"/srv/50%/$home", "velbrook"};
  auto def = ServiceDef::create(odd, "/opt/it's/velbrookd",
                                MapEnv{{"VELBROOK_TMUX_SOCKET", "t$x\"y\\"},
                                       {"VELBROOK_HOME", "/srv/50%/$home"},
                                       {"SHELL", "/bin/z sh"}},
                                Path("/home/ann"), ServiceKind::Systemd);
  ASSERT_TRUE(def) << def.error().text;
  EXPECT_EQ(def->text,
            "[Unit]\n"
            "Description=velbrookd, terminals on this computer for your phone\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/bin/z sh\" -lc \"exec '/opt/it'\\\\''s/velbrookd' run\"\n"
            // systemd expands "%" but not "$" in Environment=.
            "Environment=\"VELBROOK_HOME=/srv/50%%/$home\"\n"
            "Environment=\"VELBROOK_TMUX_SOCKET=t$x\\\"y\\\\\"\n"
            "Restart=on-failure\n"
            "RestartSec=10\n"
            "# Terminals live in tmux and must outlive the daemon.\n"
            "KillMode=process\n"
            // The rest of the line is the path, with "%" specifiers only.
            "StandardOutput=append:/srv/50%%/$home/logs/velbrookd.log\n"
            "StandardError=append:/srv/50%%/$home/logs/velbrookd.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_EQ(program_in_definition(def->text), "/opt/it's/velbrookd");
}

TEST(Definition, LaunchdPropertyList) {
  auto def = make({{"SHELL", "/bin/zsh"}, {"VELBROOK_HOME", "/v&<h>"}, {"VELBROOK_TMUX_SOCKET", "s"}},
                  ServiceKind::Launchd, "/Users/ann/bin/velbrookd", Path("/Users/ann"));
  ASSERT_TRUE(def) << def.error().text;
  EXPECT_EQ(def->name, "com.velbrook.velbrookd");
  EXPECT_EQ(def->file, "/Users/ann/Library/LaunchAgents/com.velbrook.velbrookd.plist");
  EXPECT_EQ(def->text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.velbrook.velbrookd</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/bin/zsh</string>\n"
            "\t\t<string>-lc</string>\n"
            "\t\t<string>exec '/Users/ann/bin/velbrookd' run</string>\n"
            "\t</array>\n"
            "\t<key>EnvironmentVariables</key>\n"
            "\t<dict>\n"
            "\t\t<key>VELBROOK_HOME</key>\n"
            "\t\t<string>/v&amp;&lt;h&gt;</string>\n"
            "\t\t<key>VELBROOK_TMUX_SOCKET</key>\n"
            "\t\t<string>s</string>\n"
            "\t</dict>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<dict>\n"
            "\t\t<key>SuccessfulExit</key>\n"
            "\t\t<false/>\n"
            "\t</dict>\n"
            "\t<key>ThrottleInterval</key>\n"
            "\t<integer>10</integer>\n"
            "\t<key>AbandonProcessGroup</key>\n"
            "\t<true/>\n"
            "\t<key>WorkingDirectory</key>\n"
            "\t<string>/Users/ann</string>\n"
            "\t<key>StandardOutPath</key>\n"
            "\t<string>/home/ann/.velbrook/logs/velbrookd.log</string>\n"
            "\t<key>StandardErrorPath</key>\n"
            "\t<string>/home/ann/.velbrook/logs/velbrookd.log</string>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_EQ(program_in_definition(def->text), "/Users/ann/bin/velbrookd");
}

TEST(Definition, LaunchdWithoutEnvironmentHasNoBlock) {
  auto def = make({}, ServiceKind::Launchd);
  ASSERT_TRUE(def);
  EXPECT_NE(def->text.find("\t</array>\n\t<key>RunAtLoad</key>\n"), std::string::npos);
  EXPECT_EQ(def->text.find("EnvironmentVariables"), std::string::npos);
  EXPECT_NE(def->text.find("<string>/bin/sh</string>"), std::string::npos);
}

TEST(Definition, WindowsRunValue) {
  auto def = make({}, ServiceKind::Windows, "C:\\Users\\Ann\\.velbrook\\bin\\velbrookd.exe");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->name, "velbrookd");
  EXPECT_EQ(def->file, "/home/ann/.velbrook/velbrookd.startup");
  EXPECT_EQ(def->text, "\"C:\\Users\\Ann\\.velbrook\\bin\\velbrookd.exe\" start");
  EXPECT_EQ(program_in_definition(def->text), "C:\\Users\\Ann\\.velbrook\\bin\\velbrookd.exe");
}

TEST(Definition, EnvironmentRules) {
  struct Case {
    const char* what;
    MapEnv env;
    ServiceKind kind;
    std::string name;
    Path file;
    std::string shell_line;  // a piece the text must hold
  };
  const Case cases[] = {
      {"name override", {{"VELBROOK_SERVICE_NAME", "vb-test"}}, ServiceKind::Systemd, "vb-test",
       "/home/ann/.config/systemd/user/vb-test.service", "ExecStart=\"/bin/sh\""},
      {"empty name", {{"VELBROOK_SERVICE_NAME", ""}}, ServiceKind::Windows, "",
       "/home/ann/.velbrook/.startup", "\" start"},
      {"invalid name ignored", {{"VELBROOK_SERVICE_NAME", "x\xff"}}, ServiceKind::Systemd,
       "velbrookd", "/home/ann/.config/systemd/user/velbrookd.service", ""},
      {"dir override, nothing joined", {{"VELBROOK_SERVICE_DIR", "/tmp/units"}}, ServiceKind::Launchd,
       "com.velbrook.velbrookd", "/tmp/units/com.velbrook.velbrookd.plist", ""},
      {"dir override as bytes", {{"VELBROOK_SERVICE_DIR", "/tmp/u\xff"}}, ServiceKind::Systemd,
       "velbrookd", "/tmp/u\xff/velbrookd.service", ""},
      {"dir override for windows", {{"VELBROOK_SERVICE_DIR", "/d"}}, ServiceKind::Windows, "velbrookd",
       "/d/velbrookd.startup", ""},
      {"shell invalid", {{"SHELL", "/bin/\xff"}}, ServiceKind::Systemd, "velbrookd",
       "/home/ann/.config/systemd/user/velbrookd.service", "ExecStart=\"/bin/sh\" -lc"},
      {"shell empty", {{"SHELL", ""}}, ServiceKind::Systemd, "velbrookd",
       "/home/ann/.config/systemd/user/velbrookd.service", "ExecStart=\"\" -lc"},
      {"env invalid left out", {{"VELBROOK_HOME", "\xff"}, {"VELBROOK_TMUX_SOCKET", "s"}},
       ServiceKind::Systemd, "velbrookd", "/home/ann/.config/systemd/user/velbrookd.service",
       "-lc \"exec '/home/ann/.velbrook/bin/velbrookd' run\"\nEnvironment=\"VELBROOK_TMUX_SOCKET=s\"\nRestart"},
  };
  for (const auto& c : cases) {
    auto def = make(c.env, c.kind);
    ASSERT_TRUE(def) << c.what;
    EXPECT_EQ(def->name, c.name) << c.what;
    EXPECT_EQ(def->file, c.file) << c.what;
    EXPECT_NE(def->text.find(c.shell_line), std::string::npos) << c.what << "\n" << def->text;
  }
}

TEST(Definition, UnknownHomeFolder) {
  auto def = make({}, ServiceKind::Systemd, "/p", std::nullopt);
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error().text, "the home folder is not known");
}

TEST(Definition, ControlCharactersNeverReachTheText) {
  struct Case {
    MapEnv env;
    Path program;
    ServiceKind kind;
    std::string error;
  };
  const Case cases[] = {
      {{{"VELBROOK_HOME", "/v\nExecStartPre=/bin/evil"}}, "/p", ServiceKind::Systemd,
       "VELBROOK_HOME holds a control character"},
      {{{"VELBROOK_TMUX_SOCKET", "a\rb"}}, "/p", ServiceKind::Launchd,
       "VELBROOK_TMUX_SOCKET holds a control character"},
      {{}, "/opt/a\nb/velbrookd", ServiceKind::Systemd, "the service program path holds a control character"},
      {{}, "/opt/a\x01", ServiceKind::Windows, "the service program path holds a control character"},
      {{{"SHELL", "/bin/sh\n"}}, "/p", ServiceKind::Systemd, "the login shell holds a control character"},
      {{{"VELBROOK_SERVICE_NAME", "a\tb"}}, "/p", ServiceKind::Launchd, "the service name holds a control character"},
  };
  for (const auto& c : cases) {
    auto def = make(c.env, c.kind, c.program);
    ASSERT_FALSE(def) << c.error;
    EXPECT_EQ(def.error().text, c.error);
  }
  // The home the log lives in is checked too.
  const Paths bad{"/v\n", "velbrook"};
  auto def = ServiceDef::create(bad, "/p", MapEnv{}, Path("/h"), ServiceKind::Systemd);
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error().text, "the service log path holds a control character");
  // The Windows text holds neither the log nor the environment.
  EXPECT_TRUE(ServiceDef::create(bad, "/p", MapEnv{{"VELBROOK_HOME", "/v\n"}}, Path("/h"),
                                 ServiceKind::Windows));
}

TEST(Quoting, Vectors) {
  EXPECT_EQ(command_text("/opt/it's/velbrookd"), "exec '/opt/it'\\''s/velbrookd' run");
  EXPECT_EQ(systemd_quote("\"\\%$"), "\"\\\"\\\\%%$$\"");
  EXPECT_EQ(systemd_quote("").size(), 2u);
  EXPECT_EQ(systemd_env_quote("A=\"\\%$"), "\"A=\\\"\\\\%%$\"");
  EXPECT_EQ(systemd_path("/a%b $c"), "/a%%b $c");
  EXPECT_EQ(xml_escape("a<b>&c"), "a&lt;b&gt;&amp;c");
  EXPECT_EQ(xml_escape("\"'"), "\"'");
  EXPECT_EQ(xml_unescape("a&lt;b&gt;&amp;c"), "a<b>&c");
  EXPECT_EQ(xml_unescape("&amp;amp;"), "&amp;");
  EXPECT_EQ(xml_unescape("&amp;lt;"), "&lt;");
  EXPECT_EQ(xml_unescape("&quot;&apos;&#65;"), "\"'&#65;");
}

TEST(PlistStrings, Vectors) {
  EXPECT_EQ(plist_strings("<array><string>a&amp;b</string><string>c</string></array>"),
            (std::vector<std::string>{"a&b", "c"}));
  EXPECT_TRUE(plist_strings("<array><string>x</array>").empty());
  EXPECT_EQ(plist_strings("<string>x<string>y</string>"), std::vector<std::string>{"y"});
  EXPECT_EQ(plist_strings("<string></string>"), std::vector<std::string>{""});
  EXPECT_TRUE(plist_strings("no strings").empty());
}

TEST(ProgramInDefinition, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {"\"C:\\p\\velbrookd.exe\" start", "C:\\p\\velbrookd.exe"},
      {"\"\" start", ""},
      {"\"no end", std::nullopt},
      {"<key>ProgramArguments</key><array><string>/only</string></array>", "/only"},
      {"<key>ProgramArguments</key><array><string>/bin/sh</string><string>-lc</string>"
       "<string>exec '/opt/velbrookd' run</string></array>",
       "/opt/velbrookd"},
      {"<key>ProgramArguments</key></array><array><string>/x</string>", std::nullopt},
      {"<key>ProgramArguments</key><array></array>", std::nullopt},
      {"<key>ProgramArguments</key><array><string></string></array>", std::nullopt},
      {"[Service]\r\nExecStart=/usr/bin/velbrookd run\r\n", "/usr/bin/velbrookd"},
      {"ExecStart=\"/bin/sh\" -c \"exec \\\"/a b/c\\\" run\"", "/a b/c"},
      {"ExecStart=\"/bin/sh\" -lc \"exec /a\\\\\\\\b run\"", "/a\\b"},
      {"ExecStart=\"/bin/sh\" -lc \"exec '/50%%/$$x' run\"", "/50%/$x"},
      {"ExecStart=\"/bin/sh\" -x \"exec /a run\"", "/bin/sh"},
      {"ExecStart=\"/bin/sh\" -lc \"   \"", std::nullopt},
      {"ExecStart=\"/bin/sh\" -lc \"/a\\\\\"", std::nullopt},  // a backslash at the very end
      {"ExecStart=\"a\"b c", "a"},
      {"ExecStart=", std::nullopt},
      {"Description=x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(program_in_definition(c.text), c.program) << c.text;
}

TEST(ProgramInDefinition, RoundTripsEveryKind) {
  for (const char* program : {"/opt/it's/velbrookd", "/opt/50%/velbrookd", "/opt/$HOME/velbrookd",
                              "/opt/a \"b\"\\c/velbrookd", "/opt/\xc3\xa9/velbrookd"}) {
    for (auto kind : {ServiceKind::Systemd, ServiceKind::Launchd, ServiceKind::Windows}) {
      if (kind == ServiceKind::Windows && std::string_view(program).find('"') != std::string_view::npos) {
        continue;  // a Windows path never holds a double quote
      }
      auto def = make({{"SHELL", "/bin/bash"}}, kind, program);
      ASSERT_TRUE(def);
      EXPECT_EQ(program_in_definition(def->text), program) << static_cast<int>(kind) << " " << program;
    }
  }
}

TEST(ServiceEnv, KeepsOrderAndSkipsUnsetOrInvalid) {
  MapEnv env{{"B", "2"}, {"A", "1"}, {"C", "\xff"}, {"E", ""}};
  EXPECT_EQ(service_env({"A", "B", "C", "D", "E"}, env),
            (EnvPairs{{"A", "1"}, {"B", "2"}, {"E", ""}}));
}

TEST(NativeKind, LinuxRegistersASystemdUnit) { EXPECT_EQ(native_kind(), ServiceKind::Systemd); }

}  // namespace
}  // namespace velbrook::service
