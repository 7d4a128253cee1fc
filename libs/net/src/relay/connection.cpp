/*
 * Opens a WebSocket to a relay and, for an attempt, waits until the relay reports that the two
 * ends are paired. The address is parsed and checked first; then come host lookup, TCP connect,
 * the TLS handshake if asked for, and the upgrade, each under a time limit. Failures come back as
 * RelayError values, many tagged with the stage they arose in. relay_connect and relay_attempt
 * each make a fresh strand and run all of this on it, so the socket they return is bound to that
 * strand.
 */
#include "velbrook/relay/connection.h"

#include "relay/lookup.h"
#include "relay/socket_impl.h"
#include "relay/wait.h"

#include <velbrook/json/reader.h>
#include <velbrook/rt/notify.h>
#include <velbrook/rt/time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>

namespace velbrook::relay {

namespace http = boost::beast::http;

namespace {

// Accepts tab and 0x20 to 0x7e. Carriage return and line feed fail, so a value that passes can't
// end a header line early; bytes above 0x7e fail too.
bool visible(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// dial_address adds a path with its own leading slash, so a slash kept here would be doubled when
// the result is dialled.
std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A host as it may stand in an address: no white space, control characters
// or delimiters that would change the request.
bool plain_host(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f && c != '/' && c != '?' && c != '#' && c != '@' && c != '[' &&
           c != ']' && c != '\\';
  });
}

}  // namespace

Result<RelayAddress, std::string> parse_relay_address(std::string_view address) {
  RelayAddress a;
  std::string_view rest;
  if (address.starts_with("wss://")) {
    a.tls = true;
    rest = address.substr(6);
  } else if (address.starts_with("ws://")) {
    rest = address.substr(5);
  } else {
    return fail(std::string("the relay address must begin with ws:// or wss://"));
  }
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // visible lets space and tab through, but either would break the request line, so they are ruled
  // out here.
  if (!visible(tail) || tail.find_first_of(" \t") != std::string_view::npos)
    return fail(std::string("the relay address is not a valid address"));
  std::string_view host;
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return fail(std::string("the relay address is not a valid address"));
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(std::string("the relay address is not a valid address"));
      port = after.substr(1);
    }
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    // Brackets may hold only an IPv6 address. An empty pair skips this error so that it gets the
    // clearer one about a missing host below.
    if (!host.empty() && ec) return fail(std::string("the relay address is not a valid address"));
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!plain_host(host)) {
      if (host.empty()) return fail(std::string("the relay address has no host"));
      return fail(std::string("the relay address is not a valid address"));
    }
  }
  if (host.empty()) return fail(std::string("the relay address has no host"));
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // from_chars stops at the first character that isn't a digit, so p must have reached the end:
    // "80a" fails here, and so does "70000", which parses but exceeds 65535.
    if (ec != std::errc() || p != port.data() + port.size() || v > 65535)
      return fail(std::string("invalid port number"));
    a.port = static_cast<std::uint16_t>(v);
  } else {
    a.port = a.tls ? 443 : 80;
  }
  a.host = std::string(host);
  a.authority = std::string(authority);
  // "relay.test:" has an empty port and takes the default one, so the bare colon is removed from
  // the authority as well.
  if (authority.ends_with(":")) a.authority.pop_back();
  a.target = tail.empty() ? "/" : std::string(tail);
  if (a.target.front() == '?') a.target.insert(a.target.begin(), '/');
  return a;
}

bool is_loopback_host(std::string_view host) {
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(lower, ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  return addr.to_v6() == asio::ip::address_v6::loopback();
}

bool is_usable_relay(std::string_view address) {
  auto a = parse_relay_address(address);
  if (!a) return false;
  return a->tls || is_loopback_host(a->host);
}

// Works byte by byte, so a UTF-8 letter becomes several escapes: "a b/ü" turns into
// "a%20b%2F%C3%BC". The result can't add a separator to the query.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string dial_address(std::string_view relay, std::string_view host_id) {
  // The relay text is used as it stands, so it should have no query, fragment or trailing slash.
  std::string out(relay);
  out.append("/v1/dial?host=").append(percent_encode(host_id));
  return out;
}

// Makes text from the relay fit for an error message: control bytes become '?', and anything over
// 200 bytes is cut and marked with dots, giving 203 bytes at most.
std::string shown_relay_text(std::string_view text) {
  constexpr std::size_t kLimit = 200;
  std::string out;
  std::size_t n = text.size();
  bool cut = false;
  if (n > kLimit) {
    // text[n] is the first byte to be dropped. If a two-byte letter fills positions 199 and 200,
    // text[200] is a continuation byte, so n falls to 199 and the whole letter goes.
    n = kLimit;
    // Back off to the start of a UTF-8 sequence.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    cut = true;
  }
  out.reserve(n + 3);
  for (std::size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    out.push_back(b < 0x20 || b == 0x7f ? '?' : text[i]);
  }
  if (cut) out.append("...");
  return out;
}

namespace {

RelayError refused_upgrade(const websocket::response_type& res) {
  unsigned status = res.result_int();
  switch (status) {
    case 401: return RelayError::refused();
    case 429:
    case 502:
    case 503:
    case 504: return RelayError::unavailable();
    // A 404 has three meanings. Without a readable velbrook-relay header the host is offline; with
    // a value there it has moved to that relay; with an empty value its place is unknown, and
    // velbrook-relays may list relays to try.
    case 404: {
      auto it = res.find("velbrook-relay");
      if (it == res.end()) return RelayError::offline();
      std::string_view v(it->value().data(), it->value().size());
      if (!visible(v)) return RelayError::offline();
      v = trim(v);
      if (!v.empty()) return RelayError::moved(without_trailing_slashes(v));
      std::vector<std::string> relays;
      auto list = res.find("velbrook-relays");
      if (list != res.end()) {
        std::string_view l(list->value().data(), list->value().size());
        if (visible(l)) {
          // Empty pieces are skipped, so "a, ,b" yields a and b.
          while (!l.empty()) {
            auto comma = l.find(',');
            auto piece = trim(l.substr(0, comma));
            if (!piece.empty()) relays.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            l.remove_prefix(comma + 1);
          }
        }
      }
      return RelayError::unlocated(std::move(relays));
    }
    default: return RelayError::from_text(ConnectStage::Handshake, "HTTP " + std::to_string(status));
  }
}

bool network_kind(const boost::system::error_code& ec) {
  return ec == asio::error::network_unreachable || ec == asio::error::network_down;
}

// TCP connect over the addresses in order, each within its own limit, all
// within the overall one.
Awaitable<Result<tcp::socket, RelayError>> connect_tcp(const std::vector<tcp::endpoint>& eps,
                                                       const ConnectOptions& o) {
  auto ex = co_await asio::this_coro::executor;
  rt::Clock& clock = o.the_clock();
  // One deadline covers all the addresses together.
  auto deadline = clock.now() + o.timings.connect;
  std::string last = "no address";
  bool tried = false;
  bool all_network = true;
  for (const auto& ep : eps) {
    auto now = clock.now();
    if (now >= deadline) co_return fail(RelayError::from_text(ConnectStage::Tcp, "no answer"));
    // The remaining time caps each try: with 10 seconds overall and 4 per address, three silent
    // addresses get 4, 4 and 2.
    auto limit = std::min<rt::Clock::duration>(o.timings.per_address, deadline - now);
    tcp::socket sock(ex);
    auto r = co_await rt::with_deadline(
        clock, sock.async_connect(ep, asio::as_tuple(asio::use_awaitable)), limit);
    tried = true;
    // Silence says nothing about the local network, so a timeout also rules out the Network stage
    // for the final error.
    if (!r) {
      if (clock.now() >= deadline)
        co_return fail(RelayError::from_text(ConnectStage::Tcp, "no answer"));
      last = "no answer";
      all_network = false;
      continue;
    }
    auto [ec] = *r;
    if (!ec) co_return std::move(sock);
    last = ec.message();
    if (!network_kind(ec)) all_network = false;
  }
  // Network is reported only if every address failed with a network error. all_network starts out
  // true, so without tried an empty address list would be reported that way too.
  ConnectStage stage = tried && all_network ? ConnectStage::Network : ConnectStage::Tcp;
  co_return fail(RelayError::from_text(stage, last));
}

template <class Ws>
Awaitable<Result<void, RelayError>> upgrade(Ws& ws, const RelayAddress& a,
                                            const std::optional<std::string>& token) {
  // The decorator is stored in the stream, so it captures a copy of the token instead of a
  // reference.
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    if (token) req.set(http::field::authorization, "Bearer " + *token);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, a.authority, a.target,
                                          asio::as_tuple(asio::use_awaitable));
  // Only a declined upgrade means that a complete HTTP answer is in res, so only here may its
  // status be interpreted.
  if (ec == websocket::error::upgrade_declined) co_return fail(refused_upgrade(res));
  if (ec) co_return fail(RelayError::from_text(ConnectStage::Handshake, ws_error_text(ec)));
  co_return Result<void, RelayError>();
}

Awaitable<Result<void, RelayError>> tls_and_upgrade(RelaySocket::Impl& impl,
                                                    const RelayAddress& a,
                                                    const std::optional<std::string>& token) {
  // A plain socket has no TLS layer and goes straight to the upgrade.
  if (auto* p = std::get_if<PlainWs>(&impl.ws)) co_return co_await upgrade(*p, a, token);
  auto& ws = std::get<TlsWs>(impl.ws);
  auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(RelayError::from_text(ConnectStage::Handshake, ws_error_text(ec)));
  co_return co_await upgrade(ws, a, token);
}

Result<std::shared_ptr<ssl::context>, RelayError> tls_context(const ConnectOptions& o) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return fail(RelayError::from_text(ConnectStage::Handshake, ws_error_text(ec)));
  // The extra authority is added to the system's default ones; it doesn't replace them.
  if (o.extra_ca) {
    ctx->add_certificate_authority(asio::buffer(*o.extra_ca), ec);
    if (ec)
      return fail(RelayError::other("the extra certificate authority: " + ws_error_text(ec)));
  }
  // Without verify_peer a client handshake succeeds even when the certificate check fails, and the
  // host checks set in connect_here would have no effect.
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

Awaitable<Result<RelaySocket, RelayError>> connect_here(std::string address,
                                                        std::optional<std::string> token,
                                                        ConnectOptions o) {
  auto strand = co_await asio::this_coro::executor;
  auto parsed = parse_relay_address(address);
  if (!parsed) co_return fail(RelayError::other(parsed.error()));
  const RelayAddress& a = *parsed;
  // Refused before the lookup, so neither a connection nor a token goes out for an unencrypted
  // address that isn't loopback.
  if (!a.tls && !is_loopback_host(a.host)) co_return fail(RelayError::other(std::string(kMustUseWss)));
  if (token && !visible(*token))
    co_return fail(RelayError::other("failed to parse header value"));

  auto eps = co_await lookup_host(a.host, a.port, o.the_clock(), o.timings.lookup);
  if (!eps) co_return fail(std::move(eps.error()));
  auto sock = co_await connect_tcp(*eps, o);
  if (!sock) co_return fail(std::move(sock.error()));
  boost::system::error_code ec;
  // Turns off Nagle's algorithm, so small frames aren't held back to be merged with later data.
  sock->set_option(tcp::no_delay(true), ec);
  if (ec) co_return fail(RelayError::from_text(ConnectStage::Tcp, ec.message()));

  auto impl = std::make_unique<RelaySocket::Impl>();
  impl->strand = strand;
  if (a.tls) {
    auto ctx = tls_context(o);
    if (!ctx) co_return fail(std::move(ctx.error()));
    // The context is kept in impl beside the stream that is built from it on the next line.
    impl->tls = *ctx;
    impl->ws.emplace<TlsWs>(beast::tcp_stream(std::move(*sock)), *impl->tls);
    SSL* ssl = std::get<TlsWs>(impl->ws).next_layer().native_handle();
    boost::system::error_code aec;
    // Used only to tell an IP literal from a name: aec is clear for a literal.
    asio::ip::make_address(a.host, aec);
    if (!aec) {
      // A literal is matched against the IP entries of the certificate. No server name is sent, as
      // that TLS extension carries only DNS names.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), a.host.c_str());
    } else {
      // A wildcard must fill a whole label: "*.relay.test" can match, "a*.relay.test" can't. These
      // settings must be in place before the handshake begins.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, a.host.c_str());
      SSL_set_tlsext_host_name(ssl, a.host.c_str());
    }
  } else {
    impl->ws.emplace<PlainWs>(beast::tcp_stream(std::move(*sock)));
  }
  // A single limit covers the TLS handshake and the upgrade. An empty r means that time ran out,
  // while an error inside it is a failure of the handshake itself.
  auto r = co_await rt::with_deadline(o.the_clock(), tls_and_upgrade(*impl, a, token),
                                      o.timings.handshake);
  if (!r) co_return fail(RelayError::from_text(ConnectStage::Handshake, "no answer"));
  if (!*r) co_return fail(std::move(r->error()));
  co_return RelaySocket(std::move(impl));
}

// Returns the relay's "conn" string, or an empty one if the ready message has none. Binary frames
// before it are discarded, and each one starts the limit afresh, so the limit bounds silence and
// not the whole wait.
Awaitable<Result<std::string, RelayError>> wait_ready(RelaySocket& sock, const ConnectOptions& o) {
  for (;;) {
    auto r = co_await read_within(sock, o.the_clock(), o.timings.ready);
    if (!r) co_return fail(RelayError::timed_out(kWaitRelay));
    WsEvent ev = std::move(*r);
    switch (ev.kind) {
      case WsEvent::Kind::Binary: continue;
      case WsEvent::Kind::Text: {
        std::string_view text(reinterpret_cast<const char*>(ev.bytes.data()), ev.bytes.size());
        auto v = json::parse(text);
        if (!v) co_return fail(RelayError::unexpected(shown_relay_text(v.error().text())));
        // find is called only on an object; any other JSON value leaves t null and is reported as
        // unexpected.
        const json::Value* t = v->is_object() ? v->find("t") : nullptr;
        if (!t || !t->is_string() || t->as_string() != "ready")
          co_return fail(RelayError::unexpected(shown_relay_text(text)));
        const json::Value* conn = v->find("conn");
        co_return conn && conn->is_string() ? conn->as_string() : std::string();
      }
      case WsEvent::Kind::Close:
        // These two close texts get errors of their own; any other close is treated like the end
        // of the stream.
        if (ev.text == "host unreachable") co_return fail(RelayError::offline());
        if (ev.text == "host did not answer") co_return fail(RelayError::timed_out(kWaitPickUp));
        [[fallthrough]];
      case WsEvent::Kind::End:
        co_return fail(RelayError::context("waiting for the relay to pair us",
                                           RelayError::other("relay closed the connection")));
      case WsEvent::Kind::Error:
        co_return fail(
            RelayError::context("waiting for the relay to pair us", RelayError::other(ev.text)));
    }
  }
}

Awaitable<Result<Attempt, RelayError>> attempt_here(std::string relay, std::string host_id,
                                                    std::optional<std::string> token,
                                                    ConnectOptions o) {
  // o is passed as a copy because wait_ready still needs it afterwards.
  auto sock = co_await connect_here(dial_address(relay, host_id), std::move(token), o);
  if (!sock) co_return fail(std::move(sock.error()));
  auto conn = co_await wait_ready(*sock, o);
  if (!conn) co_return fail(std::move(conn.error()));
  co_return Attempt{std::move(*sock), std::move(*conn)};
}

}  // namespace

namespace {
// Waits until no ping or pong has arrived for `limit`.
Awaitable<void> quiet_for(rt::Clock& clock, rt::Notify seen, rt::Clock::duration limit) {
  for (;;) {
    // Each ping or pong restarts the limit, so this returns only after a full limit of silence.
    auto r = co_await rt::with_deadline(clock, seen.wait(), limit);
    if (!r) co_return;
  }
}
}  // namespace

// Gives the next event, or nullopt after a full limit without an event, ping or pong. With a limit
// of 10 seconds and a ping every 8, it keeps waiting.
Awaitable<std::optional<WsEvent>> read_within(RelaySocket& sock, rt::Clock& clock,
                                              rt::Clock::duration limit) {
  rt::Notify seen;
  // This takes the socket's control handler, and Unhook leaves it null afterwards, so a caller
  // that wants one must set it after this call. The signal works only if the copies of seen held
  // here and in quiet_for share their state.
  sock.on_control([seen](Control) mutable { seen.notify_one(); });
  struct Unhook {
    RelaySocket& s;
    ~Unhook() { s.on_control(nullptr); }
  } unhook{sock};
  auto r = co_await rt::race(sock.read(), quiet_for(clock, seen, limit));
  // Index 1 means that quiet_for finished first; index 0 holds the event.
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

Awaitable<Result<RelaySocket, RelayError>> relay_connect(std::string address,
                                                         std::optional<std::string> dial_token,
                                                         ConnectOptions options) {
  // The strand is made on the caller's executor. connect_here reads it back as its own executor
  // and stores it in the socket.
  rt::Executor strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(
      strand, connect_here(std::move(address), std::move(dial_token), std::move(options)));
}

Awaitable<Result<Attempt, RelayError>> relay_attempt(std::string relay, std::string host_id,
                                                     std::optional<std::string> dial_token,
                                                     ConnectOptions options) {
  rt::Executor strand = asio::make_strand(co_await asio::this_coro::executor);
  // Connecting and waiting for ready run on the same strand, so the socket isn't touched from
  // elsewhere before the Attempt is returned.
  co_return co_await run_on(strand, attempt_here(std::move(relay), std::move(host_id),
                                                 std::move(dial_token), std::move(options)));
}

}  // namespace velbrook::relay
