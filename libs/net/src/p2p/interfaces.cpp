/*
 * Reads the machine's IP addresses, filters them, and turns the rest into UDP endpoints to offer
 * to the other side. interface_addresses gives a sorted set without ports, while
 * interface_candidates keeps the adapter order, real ones first, and adds the socket ports.
 * merge_candidates then appends such endpoints to a list found elsewhere and stops at
 * kMaxCandidates, so earlier entries win. A source that is empty or fails gives an empty list, not
 * an error.
 */
#include "velbrook/p2p/interfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace velbrook::p2p {

// nullopt means the system call failed; an empty vector means it worked but no entry had an IPv4
// or IPv6 address.
std::optional<std::vector<Interface>> os_interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  std::vector<Interface> out;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    // getifaddrs also lists interfaces without an address, and reading sa_family there would
    // dereference null.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back({it->ifa_name, asio::ip::address_v4(b)});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back({it->ifa_name, asio::ip::address_v6(b, sin6->sin6_scope_id)});
    }
  }
  ::freeifaddrs(head);
  return out;
}

// With loopback set only 127.x.x.x and ::1 pass; without it both are refused. Private IPv4 ranges
// pass.
bool usable_local_address(const asio::ip::address& a, bool loopback) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    if (loopback) {
      if (b[0] != 127) return false;
    } else if (b[0] == 127) {
      return false;
    }
    if (b[0] == 0 || (b[0] >= 224 && b[0] <= 239)) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] == 198 && (b[1] == 18 || b[1] == 19)) return false;
    if (b == asio::ip::address_v4::bytes_type{255, 255, 255, 255}) return false;
    return true;
  }
  const auto v6 = a.to_v6();
  if (loopback) return v6.is_loopback();
  auto b = v6.to_bytes();
  // This is 2000::/3, the global unicast range: link-local fe80 and unique-local fd00 fall outside
  // it.
  return b[0] >= 0x20 && b[0] <= 0x3F;
}

bool is_virtual_adapter(std::string_view name) {
  static constexpr std::array<std::string_view, 8> prefixes = {
      "docker", "br-", "veth", "bridge", "vnic", "utun", "vmnet", "virbr"};
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

void sort_interfaces(std::vector<Interface>& list) {
  // The sort is stable, so the system's order holds within each group: docker0, eth0, veth1, wlan0
  // becomes eth0, wlan0, docker0, veth1.
  std::stable_sort(list.begin(), list.end(), [](const Interface& x, const Interface& y) {
    return !is_virtual_adapter(x.name) && is_virtual_adapter(y.name);
  });
}

namespace {

// IPv4 before IPv6, each family in numeric order. The scope of an IPv6
// address is not part of the order (only ::1 and global addresses pass).
bool address_less(const asio::ip::address& x, const asio::ip::address& y) {
  if (x.is_v4() != y.is_v4()) return x.is_v4();
  if (x.is_v4()) return x.to_v4().to_uint() < y.to_v4().to_uint();
  return x.to_v6().to_bytes() < y.to_v6().to_bytes();
}

// Built from address_less so that equality agrees with the sort order; two IPv6 addresses that
// differ only in scope count as one.
bool same_address(const asio::ip::address& x, const asio::ip::address& y) {
  return !address_less(x, y) && !address_less(y, x);
}

}  // namespace

std::vector<asio::ip::address> interface_addresses(bool loopback, const InterfaceSource& source) {
  std::vector<asio::ip::address> out;
  auto list = source ? source() : std::nullopt;
  if (!list) return out;
  for (const auto& i : *list)
    if (usable_local_address(i.address, loopback)) out.push_back(i.address);
  std::sort(out.begin(), out.end(), address_less);
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end(), same_address), out.end());
  return out;
}

std::vector<asio::ip::udp::endpoint> interface_candidates(const InterfaceSource& source,
                                                          bool loopback, std::uint16_t v4_port,
                                                          std::optional<std::uint16_t> v6_port) {
  std::vector<asio::ip::udp::endpoint> out;
  auto list = source ? source() : std::nullopt;
  if (!list) return out;
  sort_interfaces(*list);
  for (const auto& i : *list) {
    if (!usable_local_address(i.address, loopback)) continue;
    if (i.address.is_v4()) {
      out.emplace_back(i.address, v4_port);
    } else if (v6_port) {
      // The candidate is told to the other side: a scope means nothing there.
      out.emplace_back(asio::ip::address_v6(i.address.to_v6().to_bytes()), *v6_port);
    }
  }
  return out;
}

std::vector<asio::ip::udp::endpoint> merge_candidates(
    std::vector<asio::ip::udp::endpoint> list, const std::vector<asio::ip::udp::endpoint>& more) {
  std::vector<asio::ip::udp::endpoint> out;
  auto add = [&](const asio::ip::udp::endpoint& e) {
    // The first occurrence keeps its place: A, B merged with B, C gives A, B, C.
    if (out.size() < kMaxCandidates && std::find(out.begin(), out.end(), e) == out.end())
      out.push_back(e);
  };
  for (const auto& e : list) add(e);
  for (const auto& e : more) add(e);
  return out;
}

}  // namespace velbrook::p2p
