// The C++ side of the network lab: sockets made on lab hosts from inside the
// test process, the STUN responder on the relay host, and a punch between
// the two hosts behind NAT. Skipped where labs cannot be made.
#include "lab.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace {

using velbrook::lab::Host;
using velbrook::lab::Lab;
using velbrook::lab::NetnsScope;
using namespace std::chrono_literals;

const std::string stun_js = std::string(VELBROOK_SOURCE_DIR) + "/tests/peers/stun/stun.js";

#define SKIP_WITHOUT_LAB()                                             \
  do {                                                                 \
    if (auto why = velbrook::lab::unavailable()) GTEST_SKIP() << *why; \
  } while (0)

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& stem)
      : path(std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(::getpid()) + ".log")) {
    std::filesystem::remove(path);
  }
  ~TempFile() { std::filesystem::remove(path); }
};

sockaddr_in v4(const std::string& host, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  return sa;
}

std::string text(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
}

// A UDP socket bound to 0.0.0.0 port 0 in the given lab host's network.
Fd udp_on(const Lab& lab, Host h) {
  auto scope = NetnsScope::enter(lab.ns(h));
  EXPECT_TRUE(scope) << scope.error();
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto any = v4("0.0.0.0", 0);
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
  return s;
}

uint16_t local_port(const Fd& s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

std::optional<std::vector<uint8_t>> receive(const Fd& s, std::chrono::milliseconds wait, sockaddr_in* from = nullptr) {
  pollfd p{s.fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  std::vector<uint8_t> buf(1500);
  sockaddr_in src{};
  socklen_t len = sizeof src;
  ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  if (from) *from = src;
  return buf;
}

void send_to(const Fd& s, const std::vector<uint8_t>& d, const sockaddr_in& to) {
  ::sendto(s.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The NAT probe's 32-byte Binding Request and how its answer is read.
std::vector<uint8_t> binding_request(const std::array<uint8_t, 12>& txid) {
  std::vector<uint8_t> b{0x00, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  b.insert(b.end(), txid.begin(), txid.end());
  for (uint8_t c : {0x80, 0x22, 0x00, 0x08}) b.push_back(c);
  for (char c : std::string("velbrook")) b.push_back(static_cast<uint8_t>(c));
  return b;
}

std::optional<std::string> mapped_of(const std::vector<uint8_t>& m, const std::array<uint8_t, 12>& txid) {
  if (m.size() < 24 || m[0] != 0x01 || m[1] != 0x01 || !std::equal(txid.begin(), txid.end(), m.begin() + 8)) {
    return std::nullopt;
  }
  size_t at = 20;
  size_t remaining = m.size() - 20;
  while (remaining > 3) {
    unsigned type = (m[at] << 8) | m[at + 1];
    size_t len = (m[at + 2] << 8) | m[at + 3];
    if (4 + len > remaining) return std::nullopt;
    if (type == 0x0020 && len == 8) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(((m[at + 6] << 8) | m[at + 7]) ^ 0x2112));
      std::array<uint8_t, 4> a{};
      const uint8_t key[4] = {0x21, 0x12, 0xa4, 0x42};
      for (int i = 0; i < 4; ++i) a[i] = m[at + 8 + i] ^ key[i];
      std::memcpy(&sa.sin_addr, a.data(), 4);
      return text(sa);
    }
    size_t skip = 4 + (len + 3) / 4 * 4;
    if (remaining < skip) return std::nullopt;
    at += skip;
    remaining -= skip;
  }
  return std::nullopt;
}

std::array<uint8_t, 12> random_txid() {
  std::random_device rd;
  std::array<uint8_t, 12> t{};
  for (auto& b : t) b = static_cast<uint8_t>(rd());
  return t;
}

// Asks the STUN responder at `to` from socket s; the mapped address or none.
std::optional<std::string> ask(const Fd& s, const sockaddr_in& to) {
  auto txid = random_txid();
  send_to(s, binding_request(txid), to);
  auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end) {
    auto got = receive(s, 100ms);
    if (got) {
      if (auto m = mapped_of(*got, txid)) return m;
    }
  }
  return std::nullopt;
}

pid_t start_stun(Lab& lab, uint16_t port, const TempFile& log) {
  auto pid = lab.spawn(Host::relay, {"node", stun_js, "--listen", lab.addr("relay") + ":" + std::to_string(port)},
                       log.path.string());
  EXPECT_TRUE(pid) << pid.error();
  auto line = velbrook::lab::wait_for_line(log.path.string(), "listening ");
  EXPECT_TRUE(line) << "the STUN responder did not start";
  return pid ? *pid : -1;
}

TEST(Lab, SocketsMadeOnAHostAreSeenAsItsRoutersPublicAddress) {
  SKIP_WITHOUT_LAB();
  auto lab = Lab::up();
  ASSERT_TRUE(lab) << lab.error();
  TempFile log("lab-stun");
  pid_t stun = start_stun(*lab, 3478, log);
  auto relay = v4(lab->addr("relay"), 3478);
  for (auto [h, router] : {std::pair{Host::a, "nat-a"}, std::pair{Host::b, "nat-b"}}) {
    // Made in the host's namespace, used from here after the scope ended.
    Fd s = udp_on(*lab, h);
    auto mapped = ask(s, relay);
    ASSERT_TRUE(mapped) << "no answer for " << velbrook::lab::host_name(h);
    EXPECT_EQ(*mapped, lab->addr(router) + ":" + std::to_string(local_port(s)));
  }
  EXPECT_EQ(lab->stop(stun), 0) << "the responder ends with 0 on SIGTERM";
  EXPECT_FALSE(lab->running(stun));
}

TEST(Lab, ACutRouterDropsUdpUntilMended) {
  SKIP_WITHOUT_LAB();
  auto lab = Lab::up();
  ASSERT_TRUE(lab) << lab.error();
  TempFile log("lab-cut");
  start_stun(*lab, 3478, log);
  auto relay = v4(lab->addr("relay"), 3478);
  Fd s = udp_on(*lab, Host::a);
  ASSERT_TRUE(ask(s, relay));
  EXPECT_EQ(lab->cut(Host::nat_a), std::nullopt);
  EXPECT_EQ(ask(s, relay), std::nullopt);
  EXPECT_EQ(lab->mend(Host::nat_a), std::nullopt);
  EXPECT_TRUE(ask(s, relay));
  EXPECT_EQ(lab->loss(Host::nat_a, 100), std::nullopt);
  EXPECT_EQ(ask(s, relay), std::nullopt);
  EXPECT_NE(lab->cut(Host::relay), std::nullopt) << "only routers take faults";
}

// The IPv4 addresses of the calling thread's network, by interface.
std::set<std::string> ipv4_interfaces() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    out.insert(std::string(i->ifa_name) + " " + buf);
  }
  ::freeifaddrs(list);
  return out;
}

TEST(Lab, AHostSeesOnlyItsOwnInterfaces) {
  SKIP_WITHOUT_LAB();
  auto lab = Lab::up();
  ASSERT_TRUE(lab) << lab.error();
  for (auto [h, key] : {std::pair{Host::a, "a"}, std::pair{Host::b, "b"}}) {
    auto scope = NetnsScope::enter(lab->ns(h));
    ASSERT_TRUE(scope) << scope.error();
    EXPECT_EQ(ipv4_interfaces(), (std::set<std::string>{"lo 127.0.0.1", "eth0 " + lab->addr(key)}));
  }
  EXPECT_EQ(ipv4_interfaces().count("eth0 " + lab->addr("a")), 0u);
}

TEST(Lab, ScopeMovesOnlyThisThreadAndOnlyWhileItLasts) {
  SKIP_WITHOUT_LAB();
  auto lab = Lab::up();
  ASSERT_TRUE(lab) << lab.error();
  auto bind_a = [&] {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto sa = v4(lab->addr("a"), 0);
    return ::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  };
  EXPECT_FALSE(bind_a()) << "host a's address must not be on this machine's own interfaces";
  // A thread that was running before the scope stays where it was; one
  // started inside the scope starts in the lab (Linux copies the namespace
  // of the thread that creates it).
  std::atomic<int> go{0};
  bool older_thread = true;
  std::thread older([&] {
    while (go.load() == 0) std::this_thread::sleep_for(1ms);
    older_thread = bind_a();
  });
  {
    auto scope = NetnsScope::enter(lab->ns(Host::a));
    EXPECT_TRUE(scope) << scope.error();  // no ASSERT: the older thread must be joined
    EXPECT_TRUE(bind_a());
    go = 1;
    older.join();
    EXPECT_FALSE(older_thread);
    bool newer_thread = false;
    std::thread([&] { newer_thread = bind_a(); }).join();
    EXPECT_TRUE(newer_thread);
  }
  EXPECT_FALSE(bind_a());
  EXPECT_FALSE(NetnsScope::enter(lab->name() + "-nowhere"));
  EXPECT_FALSE(NetnsScope::enter("../x"));
}

TEST(Lab, DownStopsItsProcessesAndLeavesNoNamespace) {
  SKIP_WITHOUT_LAB();
  auto lab = Lab::up({.delay_ms = 5});
  ASSERT_TRUE(lab) << lab.error();
  auto pid = lab->spawn(Host::b, {"sleep", "60"});
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_TRUE(lab->running(*pid));
  std::string name = lab->name();
  EXPECT_EQ(lab->down(), std::nullopt);
  EXPECT_NE(::kill(*pid, 0), 0) << "the process outlived its lab";
  for (const char* h : {"pub", "relay", "nat-a", "nat-b", "a", "b"}) {
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name + "-" + h)) << h;
  }
  EXPECT_EQ(lab->down(), std::nullopt);
  // A process that is not the lab's own is never signalled.
  EXPECT_EQ(lab->stop(::getpid()), -1);
}

TEST(Lab, TheWssRelayOnTheRelayHostCarriesAHostsTrafficWithItsDelay) {
  SKIP_WITHOUT_LAB();
  auto lab = Lab::up();
  ASSERT_TRUE(lab) << lab.error();
  auto relay = lab->start_relay(R"({"forwardDelayMs":40,"hosts":{"h":{"dialTokens":["tok"],"answer":"echo"}}})");
  ASSERT_TRUE(relay) << relay.error();
  EXPECT_EQ(relay->url, "wss://" + lab->addr("relay") + ":443");
  const std::string tool = std::string(VELBROOK_SOURCE_DIR) + "/tests/lab/wss_tool.js";
  auto r = lab->exec(Host::b, {"node", tool, "echo", relay->url + "/v1/dial?host=h", relay->ca_file, "tok", "2"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->status, 0) << r->output;
  EXPECT_NE(r->output.find(R"("protocol":"velbrook.token.tok","ready":"ready")"), std::string::npos) << r->output;
  std::string log = relay->log;
  EXPECT_EQ(lab->stop(relay->pid), 0);
  EXPECT_EQ(lab->down(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(log)) << "the relay's files outlived the lab";
}

// The punch datagram: 0x01 "vbp", kind, 16-byte token, sequence number.
std::vector<uint8_t> punch(uint8_t kind, const std::array<uint8_t, 16>& token, uint64_t seq) {
  std::vector<uint8_t> b{0x01, 'v', 'b', 'p', kind};
  b.insert(b.end(), token.begin(), token.end());
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(seq >> (8 * i)));
  return b;
}

struct PunchCase {
  const char* nat_a;
  const char* nat_b;
  bool path_found;
};

void PrintTo(const PunchCase& c, std::ostream* os) { *os << c.nat_a << "/" << c.nat_b; }

class LabPunch : public ::testing::TestWithParam<PunchCase> {};

TEST_P(LabPunch, BothSidesProbeEachOthersMappedAddress) {
  SKIP_WITHOUT_LAB();
  auto lab = Lab::up({.nat_a = GetParam().nat_a, .nat_b = GetParam().nat_b});
  ASSERT_TRUE(lab) << lab.error();
  TempFile log(std::string("lab-punch-") + GetParam().nat_a + "-" + GetParam().nat_b);
  start_stun(*lab, 3478, log);
  auto relay = v4(lab->addr("relay"), 3478);
  Fd a = udp_on(*lab, Host::a);
  Fd b = udp_on(*lab, Host::b);
  auto ma = ask(a, relay);
  auto mb = ask(b, relay);
  ASSERT_TRUE(ma && mb);
  auto addr_of = [](const std::string& t) {
    auto colon = t.find(':');
    return v4(t.substr(0, colon), static_cast<uint16_t>(std::stoi(t.substr(colon + 1))));
  };
  std::array<uint8_t, 16> token{};
  for (auto& x : token) x = static_cast<uint8_t>(std::random_device{}());
  auto to_b = addr_of(*mb);
  auto to_a = addr_of(*ma);
  std::optional<std::string> a_heard_from, b_heard_from;
  auto handle = [&](const Fd& s, std::optional<std::string>& heard) {
    sockaddr_in from{};
    while (auto got = receive(s, 0ms, &from)) {
      if (got->size() != 29 || !std::equal(token.begin(), token.end(), got->begin() + 5)) continue;
      if ((*got)[4] == 1) send_to(s, punch(2, token, 0), from);
      if ((*got)[4] == 2) heard = text(from);
    }
  };
  auto end = std::chrono::steady_clock::now() + 1500ms;
  for (uint64_t seq = 0; std::chrono::steady_clock::now() < end && !(a_heard_from && b_heard_from); ++seq) {
    send_to(a, punch(1, token, seq), to_b);
    send_to(b, punch(1, token, seq), to_a);
    for (int i = 0; i < 10; ++i) {
      handle(a, a_heard_from);
      handle(b, b_heard_from);
      std::this_thread::sleep_for(10ms);
    }
  }
  if (GetParam().path_found) {
    EXPECT_EQ(a_heard_from, *mb);
    EXPECT_EQ(b_heard_from, *ma);
  } else {
    EXPECT_EQ(a_heard_from, std::nullopt);
    EXPECT_EQ(b_heard_from, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Nat, LabPunch,
                         ::testing::Values(PunchCase{"eim", "eim", true}, PunchCase{"random", "random", false},
                                           PunchCase{"eim", "random", false}),
                         [](const auto& p) { return std::string(p.param.nat_a) + "_" + p.param.nat_b; });

}  // namespace
