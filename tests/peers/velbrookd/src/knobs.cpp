#include "velbrook/standin/knobs.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/ip/address.hpp>

#include "velbrook/hex.h"
#include "velbrook/json/reader.h"
#include "velbrook/rt/asio.h"

namespace velbrook::standin {
namespace {

template <class E, std::size_t N>
Result<E, std::string> choice(const json::Value& v, std::string_view key,
                              const std::pair<std::string_view, E> (&names)[N]) {
  if (v.is_string())
    for (const auto& [name, e] : names)
      if (v.as_string() == name) return e;
  std::string expected;
  for (const auto& [name, e] : names) {
    if (!expected.empty()) expected += ", ";
    expected += "\"" + std::string(name) + "\"";
  }
  return fail("\"" + std::string(key) + "\" must be one of " + expected);
}

}  // namespace

Result<Knobs, std::string> parse_knobs(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error().text());
  if (!parsed->is_object()) return fail(std::string("the knobs must be one object"));
  Knobs k;
  for (const auto& member : parsed->as_object()) {
    const std::string& key = member.first;
    const json::Value& v = member.second;
    auto want_string = [&](std::string& out) -> Result<void, std::string> {
      if (!v.is_string()) return fail("\"" + key + "\" must be a string");
      out = v.as_string();
      return {};
    };
    auto want_bool = [&](bool& out) -> Result<void, std::string> {
      if (!v.is_bool()) return fail("\"" + key + "\" must be true or false");
      out = v.as_bool();
      return {};
    };
    Result<void, std::string> r;
    if (key == "version") {
      r = want_string(k.version);
    } else if (key == "local") {
      static constexpr std::pair<std::string_view, LocalAnswer> names[] = {
          {"status", LocalAnswer::status},
          {"unknown op", LocalAnswer::unknown_op},
          {"garbled", LocalAnswer::garbled}};
      auto c = choice(v, key, names);
      if (!c) return fail(c.error());
      k.local = *c;
    } else if (key == "start_fails_with") {
      r = want_string(k.start_fails_with);
    } else if (key == "never_listens") {
      r = want_bool(k.never_listens);
    } else if (key == "handshake") {
      static constexpr std::pair<std::string_view, Handshake> names[] = {
          {"answer", Handshake::answer}, {"close", Handshake::close},
          {"silent", Handshake::silent}, {"refuse", Handshake::refuse},
          {"garbage", Handshake::garbage}};
      auto c = choice(v, key, names);
      if (!c) return fail(c.error());
      k.handshake = *c;
    } else if (key == "connected") {
      r = want_bool(k.connected);
    } else if (key == "relay_error") {
      r = want_string(k.relay_error);
    } else if (key == "terms") {
      if (!v.is_array()) return fail(std::string("\"terms\" must be an array"));
      k.terms = v.as_array();
    } else if (key == "grant") {
      auto bytes = v.is_string() ? hex::decode(v.as_string()) : std::nullopt;
      if (!bytes || bytes->empty()) return fail(std::string("\"grant\" must be hex digits"));
      k.grant = std::move(*bytes);
    } else if (key == "relay_anywhere") {
      r = want_bool(k.relay_anywhere);
    } else if (key == "relay_ca") {
      r = want_string(k.relay_ca);
    } else if (key == "direct_bind") {
      rt::ErrorCode ec;
      if (v.is_string()) (void)rt::asio::ip::make_address(v.as_string(), ec);
      if (!v.is_string() || ec) return fail(std::string("\"direct_bind\" must be an IP address"));
      k.direct_bind = v.as_string();
    } else {
      return fail("unknown knob \"" + key + "\"");
    }
    if (!r) return fail(r.error());
  }
  return k;
}

Result<Knobs, std::string> load_knobs(const service::Paths& paths) {
  const auto file = paths.home / "standin.json";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return Knobs{};
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(file.string() + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  auto k = parse_knobs(text.str());
  if (!k) return fail(file.string() + ": " + k.error());
  return k;
}

}  // namespace velbrook::standin
