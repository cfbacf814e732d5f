// Small UTF-8 helpers shared by the text splitter and its users.
//
// Input is expected to be UTF-8. Invalid bytes are tolerated: they never cause a read past
// the end, a crash or an endless loop, but the results on them are unspecified.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::text {

// Number of Unicode code points in the text (bytes that do not start with the bits 10).
std::size_t count_code_points(std::string_view utf8_text) noexcept;

// The text without the white space at its ends, using JavaScript's String.prototype.trim()
// set: tab, line feed, vertical tab, form feed, carriage return, space, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF.
std::string_view trim_white_space(std::string_view utf8_text) noexcept;

}  // namespace platform::text
