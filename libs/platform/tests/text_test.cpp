#include "velbrook/platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace velbrook::platform {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xc3", false},                     // cut short
      {"\xc0\xaf", false},                 // overlong
      {"\xe0\x80\xaf", false},             // overlong, three bytes
      {"\xed\xa0\x80", false},             // surrogate
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xff", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  EXPECT_EQ(lossy_utf8("ok"), "ok");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // A cut-short three-byte sequence is one replacement, not two.
  EXPECT_EQ(lossy_utf8("\xe2\x82" "x"), "\xef\xbf\xbd" "x");
  // Two stray continuation bytes are two replacements.
  EXPECT_EQ(lossy_utf8("\x80\x80"), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Lowercase, FullMappingBeyondAscii) {
  EXPECT_EQ(lowercase_full("C:\\Users\\ABC"), "c:\\users\\abc");
  EXPECT_EQ(lowercase_full("\xc3\x89MILE"), "\xc3\xa9mile");             // ÉMILE
  EXPECT_EQ(lowercase_full("\xc4\xb0"), "i\xcc\x87");                    // İ -> i + U+0307
  // Final sigma: "ΟΔΟΣ" ends in ς, a sigma inside a word stays σ.
  EXPECT_EQ(lowercase_full("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");
  EXPECT_EQ(lowercase_full("\xce\xa3\xce\x91"), "\xcf\x83\xce\xb1");
  EXPECT_EQ(lowercase_full("bad\xff"), "bad\xef\xbf\xbd");
}

TEST(Trim, UnicodeWhiteSpaceOnBothEnds) {
  EXPECT_EQ(trim(" \t\r\n a b \n"), "a b");
  EXPECT_EQ(trim("\xc2\xa0x\xe3\x80\x80"), "x");  // NBSP, ideographic space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
}

TEST(Control, C0AndDelAreControls) {
  EXPECT_FALSE(has_control("/home/\xc3\xa9/x y"));
  EXPECT_TRUE(has_control("a\nb"));
  EXPECT_TRUE(has_control("a\tb"));
  EXPECT_TRUE(has_control("a\x7f"));
  EXPECT_TRUE(has_control(std::string("a\0", 2)));
}

}  // namespace
}  // namespace velbrook::platform
