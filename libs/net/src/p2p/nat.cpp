/*
 * Finds the UDP endpoints under which this machine may be reached, by asking STUN servers and by
 * listing its own interfaces. gather_candidates drives it: it opens the sockets, resolves the
 * server names, sends binding requests from the IPv4 socket and reads the mapped endpoints from
 * the answers. Lookups and probing share one start time, so slow lookups use up probing time. A
 * failed lookup or probe only shortens the list; failing to open the sockets is the one error
 * passed on.
 */
#include "velbrook/p2p/nat.h"

#include "velbrook/crypto.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace velbrook::p2p {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completions hand back their error code as a value, so a cancelled wait or a timeout does not
// throw inside the coroutine.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// The STUN magic cookie: it goes into the request header and is also the mask for the mapped
// address in the answer.
constexpr std::array<std::uint8_t, 4> kMagic = {0x21, 0x12, 0xA4, 0x42};
constexpr std::uint16_t kXorMappedAddress = 0x0020;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void add_once(std::vector<udp::endpoint>& list, const udp::endpoint& e) {
  if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
}

// Splits "host:port" at the last colon; nullopt without a valid port.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(first, last, port);
  // The whole tail must be digits: "host:80x" stops short of the end and "host:70000" exceeds the
  // range, so both are refused.
  if (ec != std::errc() || ptr != last || port > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

}  // namespace

std::array<std::uint8_t, kBindingRequestSize> binding_request(const TransactionId& id) {
  std::array<std::uint8_t, kBindingRequestSize> r{};
  r[0] = 0x00, r[1] = 0x01;  // Binding Request
  // The length leaves out the 20-byte header: one attribute with a 4-byte head and an 8-byte value
  // makes 12.
  r[2] = 0x00, r[3] = 0x0C;  // 12 bytes of attributes
  std::memcpy(&r[4], kMagic.data(), 4);
  std::memcpy(&r[8], id.data(), id.size());
  r[20] = 0x80, r[21] = 0x22;  // SOFTWARE
  r[22] = 0x00, r[23] = 0x08;
  std::memcpy(&r[24], "velbrook", 8);
  return r;
}

std::optional<udp::endpoint> read_binding_answer(std::span<const std::uint8_t> d,
                                                 const TransactionId& id) {
  if (d.size() < 2 || d[0] != 0x01 || d[1] != 0x01) return std::nullopt;
  // The transaction id ties the answer to our own request; other datagrams on this socket are
  // turned away here.
  if (d.size() < 20 || !std::equal(id.begin(), id.end(), d.begin() + 8)) return std::nullopt;
  if (d.size() < 24) return std::nullopt;
  std::size_t pos = 20;
  std::size_t remaining = d.size() - 20;
  while (remaining > 3) {
    const std::uint16_t type = be16(&d[pos]);
    const std::size_t len = be16(&d[pos + 2]);
    // The length comes from the network, so it is checked against what is left before the value is
    // read.
    if (4 + len > remaining) break;
    // Eight bytes is the IPv4 form: one reserved byte, the family, a 2-byte port and a 4-byte
    // address.
    if (type == kXorMappedAddress && len == 8) {
      const std::uint8_t* v = &d[pos + 4];
      // The port is masked with the cookie's first two bytes: 0x329A on the wire gives 0x1388,
      // port 5000.
      const auto port = static_cast<std::uint16_t>(be16(v + 2) ^ 0x2112);
      asio::ip::address_v4::bytes_type a;
      for (int i = 0; i < 4; ++i) a[i] = static_cast<std::uint8_t>(v[4 + i] ^ kMagic[i]);
      return udp::endpoint(asio::ip::address_v4(a), port);
    }
    // Values are padded to a multiple of four that the length does not count: a length of 5 moves
    // on by 4 + 8 = 12 bytes.
    const std::size_t skip = 4 + ((len + 3) & ~std::size_t{3});
    if (remaining < skip) break;
    pos += skip;
    remaining -= skip;
  }
  return std::nullopt;
}

// Never does a lookup: a host name or an IPv6 literal gives nullopt.
std::optional<udp::endpoint> literal_target(const std::string& text) {
  auto hp = split_host_port(text);
  if (!hp) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(hp->first, ec);
  if (ec) return std::nullopt;
  return udp::endpoint(a, hp->second);
}

// The result holds IPv4 endpoints only, without repeats, in the order they became known. `targets`
// is held by reference, so the caller must keep it alive until the coroutine has run.
asio::awaitable<std::vector<udp::endpoint>> resolve_targets(const std::vector<std::string>& targets,
                                                            Clock::time_point deadline) {
  // Lookups that outlive the deadline still finish on the resolver thread;
  // they hold the shared state and find it marked done.
  struct State {
    explicit State(const asio::any_io_executor& ex) : wake(ex) {}
    std::vector<udp::endpoint> found;
    std::size_t pending = 0;
    bool done = false;
    asio::steady_timer wake;
  };
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<State>(ex);
  for (const auto& text : targets) {
    auto hp = split_host_port(text);
    if (!hp) continue;  // no port: nothing
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(hp->first, ec);
    if (!ec) {
      // A literal needs no lookup; an IPv6 literal gives nothing.
      if (literal.is_v4()) add_once(st->found, udp::endpoint(literal, hp->second));
      continue;
    }
    // The handler keeps the resolver alive; destroying it at the end of this iteration would
    // cancel the lookup.
    auto resolver = std::make_shared<udp::resolver>(ex);
    ++st->pending;
    resolver->async_resolve(
        hp->first, std::to_string(hp->second),
        [st, resolver](const boost::system::error_code& rec, const udp::resolver::results_type& rs) {
          if (st->done) return;
          --st->pending;
          if (!rec) {
            for (const auto& r : rs) {
              if (r.endpoint().address().is_v4()) {
                // Only the first IPv4 address of each name is taken, so a name adds at most one
                // target.
                add_once(st->found, r.endpoint());
                break;
              }
            }
          }
          st->wake.cancel();
        });
  }
  // Each finished lookup cancels the timer, so the wait may end early; the loop then checks again
  // whether others are still pending.
  while (st->pending > 0 && Clock::now() < deadline) {
    st->wake.expires_at(deadline);
    co_await st->wake.async_wait(tuple_awaitable);
  }
  st->done = true;
  co_return st->found;
}

namespace {

// Sends one datagram, giving a full socket up to `limit` to take it; a send
// that fails or does not go out in time is skipped.
asio::awaitable<void> send_limited(udp::socket& socket, std::span<const std::uint8_t> data,
                                   const udp::endpoint& to, Clock::duration limit) {
  boost::system::error_code ec;
  socket.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  // Success and lasting errors both end here; only a full send buffer is worth waiting for.
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return;
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(limit);
  auto r = co_await (socket.async_wait(udp::socket::wait_write, tuple_awaitable) ||
                     timer.async_wait(tuple_awaitable));
  // Index 0 means the socket became writable before the timer ran out. This second try is the
  // last, and its error is ignored.
  if (r.index() == 0) socket.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
}

}  // namespace

asio::awaitable<std::vector<udp::endpoint>> nat_probe(udp::socket& socket,
                                                      const std::vector<udp::endpoint>& targets,
                                                      Clock::time_point start,
                                                      const ProbeTimings& timings) {
  std::vector<udp::endpoint> mapped;
  if (targets.empty()) co_return mapped;
  TransactionId id;
  if (!crypto::random_bytes(id.data(), id.size())) co_return mapped;
  boost::system::error_code ec;
  // send_limited relies on this: a blocking socket would wait inside send_to instead of reporting
  // would_block.
  socket.non_blocking(true, ec);
  // All targets and repeats carry the same id, so a late answer to an earlier round still counts.
  const auto request = binding_request(id);
  std::array<std::uint8_t, 1500> buffer{};
  auto deadline = start + timings.probe;
  auto quiet = Clock::now();
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) co_return mapped;
    // Requests are repeated only until the first answer arrives.
    if (mapped.empty() && now >= quiet) {
      for (const auto& t : targets) co_await send_limited(socket, request, t, timings.send);
      now = Clock::now();
      quiet = now + timings.repeat;
    }
    // After the first answer `quiet` no longer moves and soon lies in the past; the 1 ms floor
    // keeps the wake time ahead of now, and the deadline caps it.
    auto wake = std::min(std::max(quiet, now + 1ms), deadline);
    auto got = co_await PathSockets::receive(socket, buffer, wake);
    if (got.error) continue;
    auto addr = read_binding_answer(std::span(buffer.data(), got.size), id);
    if (!addr) continue;
    // The first answer leaves a short window for other servers to report a different mapping. The
    // minimum means it can only bring the end forward.
    if (mapped.empty()) deadline = std::min(deadline, Clock::now() + timings.after_answer);
    add_once(mapped, *addr);
  }
}

asio::awaitable<Result<Gathered, std::string>> gather_candidates(asio::any_io_executor ex,
                                                                 ProbeSettings settings,
                                                                 ProbeTimings timings,
                                                                 InterfaceSource interfaces) {
  auto sockets = PathSockets::open(ex);
  if (!sockets) co_return fail(sockets.error());
  std::vector<udp::endpoint> mapped;
  if (!settings.loopback) {
    const auto start = Clock::now();
    auto resolved = co_await resolve_targets(settings.targets, start + timings.lookups);
    // The probe leaves through the same IPv4 socket that is handed on in Gathered, because a NAT
    // mapping belongs to the local port it was made from.
    mapped = co_await nat_probe(sockets->v4(), resolved, start, timings);
  }
  auto own = interface_candidates(interfaces, settings.loopback, sockets->v4_port(),
                                  sockets->v6_port());
  // The ports were read above, before the sockets are moved away. Mapped endpoints go first, so
  // the cap on candidates cuts interface addresses before them.
  Gathered g{std::move(*sockets), merge_candidates(std::move(mapped), own)};
  co_return g;
}

}  // namespace velbrook::p2p
