/*
 * Turns bytes into lowercase hex text and back, reading both letter cases and ignoring white space
 * around the text; decode_key builds on decode and adds the 32-byte length check.
 */
#include "velbrook/hex.h"

#include <cstring>

#include "white_space.h"

namespace velbrook::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  text = detail::trim_white_space(text);
  // Text that is empty after trimming has an even length, so it decodes to an empty vector, not to
  // nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto a = static_cast<unsigned char>(text[i]);
    auto b = static_cast<unsigned char>(text[i + 1]);
    if (a >= 0x80 || b >= 0x80) return std::nullopt;
    int lo = digit_value(b);
    if (lo < 0) return std::nullopt;
    // A plus sign in the high place counts as zero: "+a" gives 10. "a+" fails, because the low
    // digit has already been checked above.
    if (a == '+') {
      out.push_back(static_cast<std::uint8_t>(lo));
      continue;
    }
    int hi = digit_value(a);
    if (hi < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<Key> decode_key(std::string_view text) {
  auto bytes = decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key key;
  std::memcpy(key.data(), bytes->data(), 32);
  return key;
}

}  // namespace velbrook::hex
