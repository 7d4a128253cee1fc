/*
 * Joins messages that arrive in parts, a leading 0x01 marking a part with more to follow, and
 * tests whether a JSON message has one of two kinds.
 */
#include "velbrook/net/parts.h"

#include <string_view>

#include "velbrook/json/reader.h"

namespace velbrook::net {

Joined join_parts(std::vector<std::uint8_t>& accumulated, std::vector<std::uint8_t> message) {
  const bool part = !message.empty() && message[0] == 0x01;
  const std::size_t adds = part ? message.size() - 1 : message.size();
  // Checked before copying, so the buffer stays within MAX_JOINED. The marker byte isn't counted:
  // a 5-byte part adds 4.
  if (accumulated.size() + adds > MAX_JOINED) {
    accumulated.clear();
    accumulated.shrink_to_fit();
    return TooLong{};
  }
  if (part) {
    accumulated.insert(accumulated.end(), message.begin() + 1, message.end());
    return Incomplete{};
  }
  if (accumulated.empty()) return Whole{std::move(message)};
  accumulated.insert(accumulated.end(), message.begin(), message.end());
  Whole whole{std::move(accumulated)};
  // Leaves the caller's buffer empty, ready for the next message.
  accumulated = {};
  return whole;
}

bool kind_is_term_or_chat(std::span<const std::uint8_t> first) {
  std::string_view text(reinterpret_cast<const char*>(first.data()), first.size());
  auto v = json::parse(text);
  if (!v || !v->is_object()) return false;
  const json::Value* kind = v->find("kind");
  if (kind == nullptr || !kind->is_string()) return false;
  return kind->as_string() == "term" || kind->as_string() == "chat";
}

}  // namespace velbrook::net
