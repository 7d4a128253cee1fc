/*
 * These tests pin down the hex codec: encoding gives lowercase pairs, decoding gives bytes or
 * nothing, and key decoding adds a length rule on top of it.
 */
#include "velbrook/hex.h"

#include <gtest/gtest.h>

namespace velbrook::hex {
namespace {

TEST(Hex, EncodeIsLowercasePairs) {
  const std::uint8_t b[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(encode(b), "00abff");
  EXPECT_EQ(encode({}), "");
}

struct DecodeCase {
  std::string text;
  std::optional<std::vector<std::uint8_t>> want;
};

// Whitespace, Unicode spaces included, is dropped at the ends but refused inside, as in "0 0". A
// plus sign passes only as the first half of a pair: "+f" is 0x0f, "f+" is refused.
TEST(Hex, DecodeTable) {
  using B = std::vector<std::uint8_t>;
  const DecodeCase cases[] = {
      {" 0A0b\n", B{0x0a, 0x0b}},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"+f", B{0x0f}},
      {"", B{}},
      {" \t\n", B{}},
      {"\xc2\xa0" "ff" "\xe3\x80\x80", B{0xff}},   // no-break space and ideographic space
      {"\xe2\x80\xa8" "01" "\xe2\x80\x89", B{0x01}},  // line separator and thin space
      {"f+", std::nullopt},
      {"++", std::nullopt},
      {"+g", std::nullopt},
      {"0x", std::nullopt},
      {"\xc3\xa9", std::nullopt},  // two non-ASCII bytes
      {"0 0", std::nullopt},
      {"FFfe", B{0xff, 0xfe}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.text), c.want) << "input: " << c.text;
  }
}

// Length counts after trimming: 64 digits make 32 bytes, while 62 and 66 are refused.
TEST(Hex, DecodeKeyNeedsExactly32Bytes) {
  std::string k(64, 'a');
  EXPECT_TRUE(decode_key(k).has_value());
  EXPECT_FALSE(decode_key(std::string(62, 'a')).has_value());
  EXPECT_FALSE(decode_key(std::string(66, 'a')).has_value());
  std::string bad = k;
  bad[10] = 'g';
  EXPECT_FALSE(decode_key(bad).has_value());
  auto key = decode_key(" " + k + "\n");
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0], 0xaa);
}

}  // namespace
}  // namespace velbrook::hex
