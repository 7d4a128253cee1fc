#include "velbrook/p2p/interfaces.h"

#include "p2p_support.h"

#include <gtest/gtest.h>

namespace velbrook::p2p {
namespace {

using testing::ep;
namespace ip = boost::asio::ip;

ip::address addr(const char* s) { return ip::make_address(s); }

InterfaceSource source(std::vector<Interface> list) {
  return [list] { return std::optional(list); };
}

TEST(P2pInterfaces, UsableAddressRuleInBothModes) {
  struct Case {
    const char* address;
    bool normal;
    bool loopback;
  };
  const Case cases[] = {
      {"10.0.0.5", true, false},      {"192.168.1.2", true, false},
      {"100.64.0.1", true, false},    {"203.0.113.9", true, false},
      {"127.0.0.1", false, true},     {"127.5.6.7", false, true},
      {"0.1.2.3", false, false},      {"169.254.10.1", false, false},
      {"224.0.0.1", false, false},    {"239.255.255.250", false, false},
      {"240.0.0.1", true, false},     {"198.18.0.5", false, false},
      {"198.19.255.1", false, false}, {"198.20.0.1", true, false},
      {"255.255.255.255", false, false},
      {"::1", false, true},           {"fe80::1", false, false},
      {"fd00::5", false, false},      {"2001:db8::5", true, false},
      {"3fff::1", true, false},       {"4000::1", false, false},
      {"::", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usable_local_address(addr(c.address), false), c.normal) << c.address;
    EXPECT_EQ(usable_local_address(addr(c.address), true), c.loopback) << c.address;
  }
}

TEST(P2pInterfaces, VirtualAdaptersByPrefixCaseAsWritten) {
  for (const char* n : {"docker0", "br-1a2b", "veth12", "bridge0", "vnic3", "utun2", "vmnet8",
                        "virbr0"})
    EXPECT_TRUE(is_virtual_adapter(n)) << n;
  for (const char* n : {"eth0", "Veth1", "wlan0", "br0", "Docker0", "lo", "ve", ""})
    EXPECT_FALSE(is_virtual_adapter(n)) << n;
}

TEST(P2pInterfaces, SortPutsVirtualAdaptersLastAndKeepsOrder) {
  std::vector<Interface> list = {{"veth1", addr("10.1.0.1")},  {"eth0", addr("10.0.0.1")},
                                 {"docker0", addr("10.2.0.1")}, {"Veth2", addr("10.3.0.1")},
                                 {"wlan0", addr("10.4.0.1")}};
  sort_interfaces(list);
  std::vector<std::string> names;
  for (const auto& i : list) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "Veth2", "wlan0", "veth1", "docker0"}));
}

TEST(P2pInterfaces, AddressListInEachMode) {
  auto only_local = source({{"lo", addr("127.0.0.1")},
                            {"lo", addr("::1")},
                            {"eth0", addr("169.254.10.1")},
                            {"eth0", addr("fe80::1")}});
  EXPECT_TRUE(interface_addresses(false, only_local).empty());
  EXPECT_EQ(interface_addresses(true, only_local),
            (std::vector<ip::address>{addr("127.0.0.1"), addr("::1")}));

  // Sorted, IPv4 first, duplicates once, refused ranges left out.
  auto mixed = source({{"eth1", addr("2001:db8::2")},
                       {"eth0", addr("192.168.1.2")},
                       {"eth2", addr("10.0.0.5")},
                       {"eth3", addr("192.168.1.2")},
                       {"eth4", addr("fd00::1")},
                       {"eth5", addr("198.18.0.5")},
                       {"eth6", addr("100.64.0.1")},
                       {"eth7", addr("2001:db8::1")}});
  EXPECT_EQ(interface_addresses(false, mixed),
            (std::vector<ip::address>{addr("10.0.0.5"), addr("100.64.0.1"), addr("192.168.1.2"),
                                      addr("2001:db8::1"), addr("2001:db8::2")}));

  InterfaceSource failing = [] { return std::optional<std::vector<Interface>>(); };
  EXPECT_TRUE(interface_addresses(false, failing).empty());
  EXPECT_TRUE(interface_candidates(failing, false, 1, 2).empty());
}

TEST(P2pInterfaces, CandidatesCarryThePortOfTheirFamily) {
  auto list = source({{"veth0", addr("10.9.0.1")},
                      {"eth0", addr("2001:db8::7")},
                      {"eth0", addr("192.168.1.2")},
                      {"lo", addr("127.0.0.1")}});
  EXPECT_EQ(interface_candidates(list, false, 40000, 40001),
            (std::vector<ip::udp::endpoint>{ep("2001:db8::7", 40001), ep("192.168.1.2", 40000),
                                            ep("10.9.0.1", 40000)}));
  // Without an IPv6 socket (or its port) no IPv6 candidate is listed.
  EXPECT_EQ(interface_candidates(list, false, 40000, std::nullopt),
            (std::vector<ip::udp::endpoint>{ep("192.168.1.2", 40000), ep("10.9.0.1", 40000)}));
  EXPECT_EQ(interface_candidates(list, true, 40000, 40001),
            (std::vector<ip::udp::endpoint>{ep("127.0.0.1", 40000)}));
}

TEST(P2pInterfaces, MergeKeepsFirstCopiesAndAtMostSixteen) {
  std::vector<ip::udp::endpoint> mapped = {ep("203.0.113.5", 6000), ep("192.168.1.2", 40000)};
  std::vector<ip::udp::endpoint> own = {ep("192.168.1.2", 40000), ep("10.0.0.5", 40000)};
  EXPECT_EQ(merge_candidates(mapped, own),
            (std::vector<ip::udp::endpoint>{ep("203.0.113.5", 6000), ep("192.168.1.2", 40000),
                                            ep("10.0.0.5", 40000)}));
  std::vector<Interface> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back({"eth" + std::to_string(i), addr(("10.0.0." + std::to_string(i)).c_str())});
  auto cands = merge_candidates({}, interface_candidates(source(twenty), false, 5, std::nullopt));
  ASSERT_EQ(cands.size(), kMaxCandidates);
  EXPECT_EQ(cands.front(), ep("10.0.0.1", 5));
  EXPECT_EQ(cands.back(), ep("10.0.0.16", 5));
}

TEST(P2pInterfaces, OperatingSystemListHasLoopback) {
  auto list = os_interfaces();
  ASSERT_TRUE(list.has_value());
  auto loop = interface_addresses(true);
  ASSERT_FALSE(loop.empty());
  EXPECT_EQ(loop.front(), addr("127.0.0.1"));
  for (const auto& a : interface_addresses(false)) EXPECT_FALSE(a.is_loopback()) << a;
}

}  // namespace
}  // namespace velbrook::p2p
