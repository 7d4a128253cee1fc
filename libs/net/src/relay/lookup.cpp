/*
 * Resolves host names with the blocking getaddrinfo on detached threads, while the calling
 * coroutine waits for a oneshot reply or its deadline. A process-wide counter is raised before a
 * thread starts and lowered when its work is done, which bounds the threads stuck in the resolver.
 * A caller that gives up does not stop its thread, so the slot stays taken until getaddrinfo
 * returns.
 */
#include "relay/lookup.h"

#include <velbrook/rt/oneshot.h>
#include <velbrook/rt/time.h>

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace velbrook::relay {

namespace asio = rt::asio;
using tcp = asio::ip::tcp;

namespace {

std::atomic<std::size_t> g_running{0};

using Answer = Result<std::vector<tcp::endpoint>, std::string>;

Answer resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the real reason is in errno, so it is read before another call can change it.
    if (rc == EAI_SYSTEM) return fail(std::string(std::strerror(errno)));
    return fail(std::string(::gai_strerror(rc)));
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    tcp::endpoint ep;
    // An address too large for the endpoint's storage is skipped, as the memcpy would write past
    // it.
    if (p->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
    ep.resize(p->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

std::size_t lookups_running() { return g_running.load(); }

rt::Awaitable<Result<std::vector<tcp::endpoint>, RelayError>> lookup_host(
    std::string host, std::uint16_t port, rt::Clock& clock, rt::Clock::duration limit) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  // fetch_add returns the count before this lookup: with 64 running it yields 64, and the claim is
  // taken back. Adding first means two callers cannot both take the last slot.
  if (g_running.fetch_add(1) >= kMaxLookups) {
    g_running.fetch_sub(1);
    co_return fail(
        RelayError::from_text(ConnectStage::Lookup, host + ": too many name lookups at once"));
  }
  // An optional: what a oneshot carries must be default-constructible in
  // every build.
  auto pair = rt::oneshot<std::optional<Answer>>();
  auto tx = std::move(pair.first);
  auto rx = std::move(pair.second);
  try {
    // The thread owns copies of the host and port, since this coroutine may be gone before the
    // resolver returns.
    std::thread([tx = std::move(tx), host, port]() mutable {
      std::optional<Answer> answer(resolve(host, port));
      (void)tx.send(std::move(answer));
      g_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread was started, so the slot has to be given back here.
    g_running.fetch_sub(1);
    co_return fail(RelayError::from_text(ConnectStage::Lookup, host + ": " + e.what()));
  }
  auto r = co_await rt::with_deadline(clock, rx.recv(), limit);
  if (!r) co_return fail(RelayError::from_text(ConnectStage::Lookup, host + ": no answer"));
  // Past the deadline check, an empty outer layer means the sender went away without a reply, and
  // an empty inner one a reply without an answer.
  if (!*r || !**r) co_return fail(RelayError::from_text(ConnectStage::Lookup, host + ": no answer"));
  Answer answer = std::move(***r);
  if (!answer) co_return fail(RelayError::from_text(ConnectStage::Lookup, host + ": " + answer.error()));
  co_return std::move(*answer);
}

}  // namespace velbrook::relay
