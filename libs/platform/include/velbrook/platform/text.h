// Text helpers for bytes that come from the operating system: environment
// values, file names, program output.
#pragma once

#include <string>
#include <string_view>

namespace velbrook::platform {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// The bytes decoded as UTF-8 with every ill-formed part replaced by U+FFFD
// (maximal subparts, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

// The full Unicode lowercase mapping of UTF-8 text (special casing and the
// final-sigma rule included, no locale tailoring). Ill-formed input is first
// made well-formed as lossy_utf8 does.
std::string lowercase_full(std::string_view text);

// Unicode white space (the White_Space property) trimmed from both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

// True for a Unicode white-space code point.
bool is_space(char32_t c);

// True when the text holds a C0 control character or DEL.
bool has_control(std::string_view text);

}  // namespace velbrook::platform
