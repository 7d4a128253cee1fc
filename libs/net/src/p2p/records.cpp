/*
 * Converts socket addresses between raw bytes, text and JSON strings, and passes P2pOffer and
 * Answer through the json helpers. SocketAddr::parse and to_string hold the text format, and the
 * JSON codec for addresses is a thin layer over that pair, so a change to the format must be made
 * in both. Malformed text yields an empty optional from parse, which the codec turns into a JSON
 * error.
 */
#include "velbrook/p2p/records.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace velbrook::p2p {
namespace {

// Accepts plain digits only: no sign, space or empty text. Leading zeros count towards max_digits,
// so with a limit of 5 "00080" gives 80 while "000080" is refused. The callers' limits of 5 and 10
// digits keep v far from overflowing 64 bits.
std::optional<std::uint64_t> decimal(std::string_view s, std::size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::optional<std::uint16_t> port_of(std::string_view s) {
  auto v = decimal(s, 5);
  // Five digits can still reach 99999, so the range is checked before the narrowing cast.
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

constexpr std::string_view kBadAddress = "invalid socket address syntax";

}  // namespace

SocketAddr SocketAddr::ipv4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  SocketAddr s;
  // An IPv4 address takes the first four bytes of ip, the same place parse fills and to_string
  // reads.
  std::memcpy(s.ip.data(), a.data(), 4);
  s.port = port;
  return s;
}

SocketAddr SocketAddr::ipv6(std::array<std::uint8_t, 16> a, std::uint16_t port, std::uint32_t scope) {
  SocketAddr s;
  s.v6 = true;
  s.ip = a;
  s.port = port;
  s.scope = scope;
  return s;
}

// Takes "[v6]:port", "[v6%scope]:port" or "v4:port". The port is mandatory in each form and host
// names are refused, since inet_pton reads numeric addresses only.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr s;
  char buf[64];
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    auto port = port_of(text.substr(close + 2));
    if (!port) return std::nullopt;
    if (const std::size_t pct = host.find('%'); pct != std::string_view::npos) {
      // The scope must be a number, so "fe80::1%2" passes and "fe80::1%eth0" does not. It is cut
      // off the host because inet_pton does not accept it.
      auto scope = decimal(host.substr(pct + 1), 10);
      if (!scope || *scope > 0xFFFFFFFFull) return std::nullopt;
      s.scope = static_cast<std::uint32_t>(*scope);
      host = host.substr(0, pct);
    }
    // Strictly less than the buffer size, to leave room for the terminator that inet_pton needs
    // and a string_view lacks.
    if (host.empty() || host.size() >= sizeof buf) return std::nullopt;
    std::memcpy(buf, host.data(), host.size());
    buf[host.size()] = 0;
    if (inet_pton(AF_INET6, buf, s.ip.data()) != 1) return std::nullopt;
    s.v6 = true;
    s.port = *port;
    return s;
  }
  // Splitting at the last colon turns an unbracketed "::1:80" into host "::1", which the AF_INET
  // conversion then rejects.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = port_of(text.substr(colon + 1));
  if (!port || host.empty() || host.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, host.data(), host.size());
  buf[host.size()] = 0;
  if (inet_pton(AF_INET, buf, s.ip.data()) != 1) return std::nullopt;
  s.port = *port;
  return s;
}

std::string SocketAddr::to_string() const {
  std::string out;
  if (!v6) {
    for (int i = 0; i < 4; ++i) {
      if (i) out.push_back('.');
      out.append(std::to_string(ip[static_cast<std::size_t>(i)]));
    }
    out.push_back(':');
    out.append(std::to_string(port));
    return out;
  }
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<std::uint16_t>(ip[static_cast<std::size_t>(2 * i)] << 8 | ip[static_cast<std::size_t>(2 * i + 1)]);
  out.push_back('[');
  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) {
    out.append("::ffff:");
    for (int i = 12; i < 16; ++i) {
      if (i > 12) out.push_back('.');
      out.append(std::to_string(ip[static_cast<std::size_t>(i)]));
    }
  } else {
    // The longest run of two or more zero groups (the first of equal runs)
    // becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      // Strictly greater keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
      // 2001:db8::1:0:0:1.
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    if (best_len < 2) best = -1;
    char hex[8];
    bool colon = false;
    for (int i = 0; i < 8;) {
      if (i == best) {
        out.append("::");
        i += best_len;
        // The "::" already separates the groups, so the next one must not add a colon of its own.
        colon = false;
        continue;
      }
      if (colon) out.push_back(':');
      auto r = std::to_chars(hex, hex + sizeof hex, g[i], 16);
      out.append(hex, r.ptr);
      colon = true;
      ++i;
    }
  }
  // Zero stands for no scope, so a parsed "%0" is not printed again.
  if (scope) {
    out.push_back('%');
    out.append(std::to_string(scope));
  }
  out.append("]:");
  out.append(std::to_string(port));
  return out;
}

std::string P2pOffer::serialize() const { return json::to_text(*this); }

Result<P2pOffer, json::Error> P2pOffer::deserialize(std::string_view text) {
  return json::from_text<P2pOffer>(text);
}

Result<Answer, json::Error> Answer::deserialize(std::string_view text) { return json::from_text<Answer>(text); }

std::string Answer::serialize() const { return json::to_text(*this); }

}  // namespace velbrook::p2p

namespace velbrook::json {

Result<void, Error> Codec<p2p::SocketAddr>::read(Reader& r, p2p::SocketAddr& out) {
  auto k = r.peek();
  if (!k) return fail(std::move(k).error());
  // The kind is checked before reading so that the error can name what was expected.
  if (*k != Value::Kind::string) return fail(r.unexpected("socket address"));
  auto s = r.read_string();
  if (!s) return fail(std::move(s).error());
  auto a = p2p::SocketAddr::parse(*s);
  if (!a) return fail(r.error(std::string(p2p::kBadAddress)));
  // Assigned only after a successful parse; on failure the caller's value stays as it was.
  out = *a;
  return {};
}

Result<void, Error> Codec<p2p::SocketAddr>::read(const Value& v, p2p::SocketAddr& out) {
  if (!v.is_string()) return fail(Error{invalid_type(describe(v), "socket address")});
  auto a = p2p::SocketAddr::parse(v.as_string());
  if (!a) return fail(Error{std::string(p2p::kBadAddress)});
  out = *a;
  return {};
}

void Codec<p2p::SocketAddr>::write(Writer& w, const p2p::SocketAddr& v) { w.string(v.to_string()); }

}  // namespace velbrook::json
