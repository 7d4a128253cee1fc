// Unicode White_Space at the ends of UTF-8 text: what the hex reader and the
// pairing-code reader trim before they look at a text.
#pragma once

#include <cstddef>
#include <string_view>

namespace velbrook::detail {

// Length in bytes of the White_Space character that starts s, or 0.
inline std::size_t white_space_at(std::string_view s) {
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
inline std::size_t white_space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (white_space_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

inline std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_before_end(s)) s.remove_suffix(n);
  return s;
}

}  // namespace velbrook::detail
