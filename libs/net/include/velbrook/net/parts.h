// Small functions on stream messages.
//
// A long message may travel as several stream messages: every message whose
// first byte is 0x01 is a part that more parts follow (the 0x01 itself is not
// part of the content); the first message that does not begin with 0x01 ends
// the whole and is appended whole, its first byte included.
//
//   std::vector<std::uint8_t> acc;
//   auto j = join_parts(acc, std::move(message));
//   if (auto* whole = std::get_if<Whole>(&j)) use(whole->bytes);
//   else if (std::holds_alternative<TooLong>(j)) stream.reset(kMessageTooLong);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace velbrook::net {

// The largest whole message join_parts puts together. A peer cannot make us
// hold more than this for one stream.
inline constexpr std::size_t MAX_JOINED = 16u * 1024u * 1024u;
// The reset reason of a stream whose joined message went over MAX_JOINED.
inline constexpr std::string_view kMessageTooLong = "message too long";

struct Incomplete {
  friend bool operator==(const Incomplete&, const Incomplete&) = default;
};
struct Whole {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Whole&, const Whole&) = default;
};
// The joined message would exceed MAX_JOINED; what was gathered is dropped
// and the next message starts a new whole.
struct TooLong {
  friend bool operator==(const TooLong&, const TooLong&) = default;
};
using Joined = std::variant<Incomplete, Whole, TooLong>;

Joined join_parts(std::vector<std::uint8_t>& accumulated, std::vector<std::uint8_t> message);

// Whether a stream's first message is a JSON object whose "kind" is the
// string "term" or "chat".
bool kind_is_term_or_chat(std::span<const std::uint8_t> first);

}  // namespace velbrook::net
