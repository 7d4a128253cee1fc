#include "velbrook/hex.h"

#include <cstring>

namespace velbrook::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length in bytes of the Unicode White_Space character that starts at s, or 0.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if ((b >= 0x09 && b <= 0x0d) || b == 0x20) return 1;
  if (s.size() >= 2 && b == 0xc2) {
    auto c = static_cast<unsigned char>(s[1]);
    if (c == 0x85 || c == 0xa0) return 2;
  }
  if (s.size() >= 3) {
    auto c1 = static_cast<unsigned char>(s[1]);
    auto c2 = static_cast<unsigned char>(s[2]);
    if (b == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
    if (b == 0xe2 && c1 == 0x80 &&
        ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (b == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
    if (b == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the White_Space character that ends s, or 0.
std::size_t space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto tail = s.substr(s.size() - n);
    if (space_at(tail) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  while (std::size_t n = space_before_end(s)) s.remove_suffix(n);
  return s;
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
  text = trim(text);
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto a = static_cast<unsigned char>(text[i]);
    auto b = static_cast<unsigned char>(text[i + 1]);
    if (a >= 0x80 || b >= 0x80) return std::nullopt;
    int lo = digit_value(b);
    if (lo < 0) return std::nullopt;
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
