// The signalling exchange of a direct path attempt: this device's offer
// and the computer's answer, one JSON message each on a fresh stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/json/record.h"
#include "velbrook/result.h"

namespace velbrook::p2p {

// An IPv4 or IPv6 address with a port (and for IPv6 a numeric scope).
struct SocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
  std::uint16_t port = 0;
  std::uint32_t scope = 0;            // IPv6 only; 0: none

  static SocketAddr ipv4(std::array<std::uint8_t, 4> a, std::uint16_t port);
  static SocketAddr ipv6(std::array<std::uint8_t, 16> a, std::uint16_t port, std::uint32_t scope = 0);

  // "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port"; the scope is a
  // decimal number (interface names are not accepted, nothing is looked up).
  static std::optional<SocketAddr> parse(std::string_view text);
  // The standard text form; IPv6 compressed as RFC 5952 has it.
  std::string to_string() const;

  bool operator==(const SocketAddr&) const = default;
};

// This device's offer. The secret is a credential of the attempt: it
// travels only inside the secure session.
struct P2pOffer {
  std::array<std::uint8_t, 16> secret{};
  std::vector<SocketAddr> at;  // mapped addresses first, then interface addresses

  // {"secret":[16 bytes],"at":["addr",...]}, no white space.
  std::string serialize() const;
  static Result<P2pOffer, json::Error> deserialize(std::string_view text);
  bool operator==(const P2pOffer&) const = default;
};

// The computer's answer.
struct Answer {
  std::vector<SocketAddr> at;     // the computer's candidates
  std::vector<std::uint8_t> pin;  // DER of the certificate its QUIC side presents

  // From the whole message; errors carry their place.
  static Result<Answer, json::Error> deserialize(std::string_view text);
  std::string serialize() const;
  bool operator==(const Answer&) const = default;
};

constexpr auto json_record(const P2pOffer*) {
  return json::record("P2pOffer", json::required("secret", &P2pOffer::secret),
                      json::required("at", &P2pOffer::at));
}

constexpr auto json_record(const Answer*) {
  return json::record("Answer", json::required("at", &Answer::at), json::required("pin", &Answer::pin));
}

}  // namespace velbrook::p2p

namespace velbrook::json {

// A socket address is a string in its standard text form.
template <>
struct Codec<p2p::SocketAddr> {
  static Result<void, Error> read(Reader& r, p2p::SocketAddr& out);
  static Result<void, Error> read(const Value& v, p2p::SocketAddr& out);
  static void write(Writer& w, const p2p::SocketAddr& v);
};

}  // namespace velbrook::json
