// Lowercase hex text of bytes, the form in which keys are stored and
// exchanged everywhere (files, records, pairing codes, pages).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velbrook::hex {

using Key = std::array<std::uint8_t, 32>;

// Two characters per byte from "0123456789abcdef".
std::string encode(std::span<const std::uint8_t> bytes);

// Trims Unicode white space from both ends, then reads pairs of hex digits
// (either case; a pair "+d" counts as the single digit d). Any fault gives
// nullopt; the empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// decode(), then exactly 32 bytes.
std::optional<Key> decode_key(std::string_view text);

}  // namespace velbrook::hex
