// Hole punching: both ends send small datagrams to all of the other's
// candidates at once, answer every probe that arrives, and time the replies;
// the quickest address that replied is the direct path's remote address.
//
//   auto best = co_await p2p::punch_holes(sockets, answer_at, secret, loopback);
//   if (!best) co_return fail("no path");
//
// `Puncher` is the protocol without I/O (datagrams and instants in, datagrams
// out) and `punch_holes` drives it with the attempt's sockets and a 100 ms
// tick. The punch ends about 400-500 ms after the first reply, or after 5 s
// without one (PunchTimings). It never fails; it owns the sockets' receiving
// side while it runs and leaves the sockets to the attempt afterwards. Runs
// on the sockets' executor.
#pragma once

#include "velbrook/p2p/sockets.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace velbrook::p2p {

using namespace std::chrono_literals;

using PunchToken = std::array<std::uint8_t, 16>;
inline constexpr std::size_t kPunchPacketSize = 29;
inline constexpr std::size_t kMaxPunchPeers = 32;
inline constexpr std::size_t kMaxAnswerPeers = 16;

enum class PunchKind : std::uint8_t { probe = 1, reply = 2 };

struct PunchPacket {
  std::uint8_t kind = 0;  // PunchKind, or anything else as received
  PunchToken token{};
  std::uint64_t sequence = 0;
};

std::array<std::uint8_t, kPunchPacketSize> write_punch_packet(const PunchPacket& p);

// The packet when the datagram is exactly 29 bytes, starts with 0x01 "vbp"
// and carries `token`; the kind is not checked here.
std::optional<PunchPacket> read_punch_packet(std::span<const std::uint8_t> datagram,
                                             const PunchToken& token);

// Whether a peer address may take part: port not 0; IPv4 not 0.x, 127.x
// (normal mode), 169.254.x.x, 224-239.x or 255.255.255.255; IPv6 in
// 2000::/3. In loopback mode only 127.x.x.x and ::1.
bool usable_peer(const asio::ip::udp::endpoint& e, bool loopback);

// The first kMaxAnswerPeers of the computer's candidates that pass
// `usable_peer`, in their order; the others are skipped.
std::vector<asio::ip::udp::endpoint> punch_peers(const std::vector<asio::ip::udp::endpoint>& at,
                                                 bool loopback);

struct PunchTimings {
  Clock::duration tick = 100ms;       // probe period
  Clock::duration give_up = 5s;       // without any reply the punch ends after this
  Clock::duration settle = 400ms;     // with a reply it ends this long after the first mark
  Clock::duration writable = 25ms;    // first wait for the sockets to take datagrams
};

struct BestPath {
  asio::ip::udp::endpoint remote;
  Clock::duration rtt{};
};

class Puncher {
 public:
  using Send = std::function<void(std::span<const std::uint8_t>, const asio::ip::udp::endpoint&)>;

  Puncher(const std::vector<asio::ip::udp::endpoint>& at, const PunchToken& token, bool loopback,
          Clock::time_point start, PunchTimings timings = {});

  // One timer tick: false when the punch has ended (nothing is sent then),
  // else a probe pass went out to every peer.
  bool on_tick(Clock::time_point now, const Send& send);

  // One received datagram from `from`.
  void on_datagram(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from,
                   Clock::time_point now, const Send& send);

  // The quickest address that replied, or none.
  std::optional<BestPath> best() const;

  const std::vector<asio::ip::udp::endpoint>& peers() const { return peers_; }
  std::size_t send_count() const { return send_times_.size(); }

 private:
  void probe(const asio::ip::udp::endpoint& to, std::uint64_t seq, const Send& send) const;

  PunchToken token_;
  bool loopback_;
  Clock::time_point start_;
  PunchTimings timings_;
  std::vector<asio::ip::udp::endpoint> peers_;
  std::vector<Clock::time_point> send_times_;
  std::map<asio::ip::udp::endpoint, Clock::duration> rtt_;
  std::optional<Clock::duration> mark_;
};

// Runs one punch on the attempt's sockets and answers the quickest path.
asio::awaitable<std::optional<BestPath>> punch_holes(PathSockets& sockets,
                                                     std::vector<asio::ip::udp::endpoint> at,
                                                     PunchToken token, bool loopback,
                                                     PunchTimings timings = {});

}  // namespace velbrook::p2p
