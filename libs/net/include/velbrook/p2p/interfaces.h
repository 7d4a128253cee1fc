// This computer's network interface addresses, as the direct path offers
// them: which addresses count as usable, which adapters are virtual and go
// last, and the candidate listing that pairs them with the ports of the
// attempt's UDP sockets.
//
//   auto addrs = p2p::interface_addresses(false);          // for comparisons
//   auto cands = p2p::interface_candidates(p2p::os_interfaces, false, 40000, 40001);
//
// Everything here is synchronous and pure apart from `os_interfaces`, which
// reads the operating system's list (getifaddrs). The source is passed in so
// that the rules can be tested with made-up lists. A failing source gives an
// empty list; nothing here fails.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velbrook::p2p {

namespace asio = boost::asio;

// One address of one adapter; an adapter with several addresses is listed
// once per address.
struct Interface {
  std::string name;
  asio::ip::address address;
};

// Lists the interfaces; nullopt when the operating system cannot list them.
using InterfaceSource = std::function<std::optional<std::vector<Interface>>()>;

// The operating system's interface list, in its own order.
std::optional<std::vector<Interface>> os_interfaces();

// Whether this computer may offer the address. In loopback mode only
// loopback addresses count (127.x.x.x and ::1).
bool usable_local_address(const asio::ip::address& a, bool loopback);

// Whether the adapter name begins with one of the prefixes of virtual
// adapters (docker, br-, veth, ...), compared byte for byte.
bool is_virtual_adapter(std::string_view name);

// Stable sort: virtual adapters after all others, each group in the
// operating system's order.
void sort_interfaces(std::vector<Interface>& list);

// Every usable address of every interface, ascending (IPv4 before IPv6),
// without duplicates.
std::vector<asio::ip::address> interface_addresses(bool loopback,
                                                   const InterfaceSource& source = os_interfaces);

// The interface candidates of an attempt: interfaces sorted, each usable
// address with the port of the socket of its family; IPv6 addresses only
// when there is an IPv6 port.
std::vector<asio::ip::udp::endpoint> interface_candidates(const InterfaceSource& source,
                                                          bool loopback, std::uint16_t v4_port,
                                                          std::optional<std::uint16_t> v6_port);

// Largest candidate list an offer carries.
inline constexpr std::size_t kMaxCandidates = 16;

// Appends `more` to `list`, dropping every later copy of a socket address
// (the first stays), and cuts the result to kMaxCandidates entries.
std::vector<asio::ip::udp::endpoint> merge_candidates(
    std::vector<asio::ip::udp::endpoint> list, const std::vector<asio::ip::udp::endpoint>& more);

}  // namespace velbrook::p2p
