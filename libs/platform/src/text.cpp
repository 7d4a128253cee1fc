/*
 * Checks, repairs, trims and lowercases UTF-8. Validation, repair and trimming all step through
 * the text by the length decode_one returns, which is at least 1, so their loops end on ill-formed
 * input too. lowercase_full repairs its input first and then goes through UTF-16, the form ICU
 * works on. The trim functions return views into the caller's text, which must outlive them.
 */
#include "velbrook/platform/text.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <vector>

namespace velbrook::platform {
namespace {

// Decodes one code point at text[i]. On success returns the length and sets
// cp; on an ill-formed sequence returns the length of its maximal subpart
// (at least 1) and sets cp to U+FFFD, with ok false.
std::size_t decode_one(std::string_view text, std::size_t i, char32_t& cp, bool& ok) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  ok = false;
  cp = 0xFFFD;
  if (b0 < 0x80) {
    cp = b0;
    ok = true;
    return 1;
  }
  std::size_t len = 0;
  // These bounds apply to the second byte only and shut out overlong forms, surrogates and values
  // above U+10FFFF. ED A0 80 would be U+D800, but A0 lies above the 9F allowed after ED, so the
  // result is length 1 and not ok.
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) return k;
    const std::uint8_t b = byte(i + k);
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    // The byte that does not fit is left out of the length and decoded afresh: E2 82 41 gives an
    // ill-formed part of 2 bytes, then the letter A.
    if (b < min || b > max) return k;
    // Each further byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 = 0xE9.
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  ok = true;
  return len;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  char32_t cp;
  bool ok;
  for (std::size_t i = 0; i < bytes.size();) {
    i += decode_one(bytes, i, cp, ok);
    if (!ok) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  char32_t cp;
  bool ok;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = decode_one(bytes, i, cp, ok);
    if (ok) out.append(bytes.substr(i, n));
    else append_utf8(out, 0xFFFD);
    i += n;
  }
  return out;
}

std::string lowercase_full(std::string_view text) {
  const std::string src = lossy_utf8(text);
  UErrorCode err = U_ZERO_ERROR;
  int32_t wide_len = 0;
  // Without a buffer this call only measures, and ICU reports an overflow for it. err must be
  // reset, because ICU functions do nothing when handed a failure code.
  u_strFromUTF8(nullptr, 0, &wide_len, src.data(), static_cast<int32_t>(src.size()), &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<std::size_t>(wide_len) + 1);
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, src.data(),
                static_cast<int32_t>(src.size()), &err);
  // On a failure the caller gets the repaired text with its case unchanged.
  if (U_FAILURE(err)) return src;
  // The full mapping can grow the text (U+0130 becomes two code points).
  std::vector<UChar> lower(wide.size() * 3 + 4);
  err = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                   wide_len, "", &err);
  // Even on overflow ICU returns the length it needs, so one retry with that size is enough.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<std::size_t>(lower_len) + 1);
    err = U_ZERO_ERROR;
    lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                             wide_len, "", &err);
  }
  if (U_FAILURE(err)) return src;
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, lower.data(), lower_len, &err);
  std::string out(static_cast<std::size_t>(out_len), '\0');
  err = U_ZERO_ERROR;
  // out has exactly out_len bytes and no room for ICU's terminator, which gives a warning and not
  // an error.
  u_strToUTF8(out.data(), out_len, &out_len, lower.data(), lower_len, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return src;
  return out;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    bool ok;
    const std::size_t n = decode_one(text, i, cp, ok);
    // Ill-formed bytes count as text, so trimming stops at them.
    if (!ok || !is_space(cp)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  // Walk forward and remember where the last non-space ended.
  std::size_t end = 0;
  // For "a b  " end becomes 1 and then 3, and the two last spaces fall away. Text of white space
  // alone leaves end at 0.
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    bool ok;
    const std::size_t n = decode_one(text, i, cp, ok);
    i += n;
    if (!ok || !is_space(cp)) end = i;
  }
  return text.substr(0, end);
}

bool has_control(std::string_view text) {
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and without the cast would pass as
    // below 0x20.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace velbrook::platform
