// Reads arbitrary text as a pairing code. Whatever parses must format back
// to a code that parses to the same offer, and nothing that parses may hold
// a control character in a text value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velbrook/pairing.h"

namespace {

bool has_control(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velbrook::pairing::Offer;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = Offer::parse(text);
  if (!offer) {
    if (offer.error().text().empty()) __builtin_trap();
    return 0;
  }
  if (offer->relay.empty() || offer->host_id.empty() || offer->dial_token.empty()) __builtin_trap();
  if (has_control(offer->relay) || has_control(offer->host_id) || has_control(offer->dial_token))
    __builtin_trap();
  auto again = Offer::parse(offer->format());
  if (!again || !(*again == *offer)) __builtin_trap();
  return 0;
}
