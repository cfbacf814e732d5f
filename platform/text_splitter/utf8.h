// Small UTF-8 helpers shared by the text splitter and its users.
//
// Input is expected to be UTF-8. Invalid bytes are tolerated: they never cause a read past
// the end, a crash or an endless loop, but the results on them are unspecified.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// Number of Unicode code points in the text (bytes that do not start with the bits 10).
std::size_t count_code_points(std::string_view utf8_text) noexcept;

// The text without the white space at its ends, using JavaScript's String.prototype.trim()
// set: tab, line feed, vertical tab, form feed, carriage return, space, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF.
std::string_view trim_white_space(std::string_view utf8_text) noexcept;

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The well-formed UTF-8 characters of `bytes`, in order; every byte that does not belong to one
// is dropped (no replacement character is put in). Line endings stay as they are.
std::string drop_invalid_utf8(std::string_view bytes);

// A text file's content: invalid UTF-8 dropped as above, and each "\r\n" and each lone "\r"
// turned into one "\n".
std::string decode_text_file(std::string_view bytes);

// The same two, rewriting `text` itself (no second copy of a long text).
void drop_invalid_utf8_in_place(std::string& text);
void decode_text_file_in_place(std::string& text);

}  // namespace platform::text
