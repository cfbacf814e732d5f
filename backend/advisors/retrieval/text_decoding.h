#pragma once
// Decoding of uploaded bytes as UTF-8 text.
#include <string>
#include <string_view>

namespace verquill::advisors::retrieval {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The well-formed UTF-8 characters of `bytes`, in order; every byte that does not belong to one
// is dropped.
std::string drop_invalid_utf8(std::string_view bytes);

// A text file's content: invalid UTF-8 dropped, and each "\r\n" and each lone "\r" turned into
// one "\n".
std::string decode_text_file(std::string_view bytes);

// The same two, rewriting `text` itself (no second copy of a long text).
void drop_invalid_utf8_in_place(std::string& text);
void decode_text_file_in_place(std::string& text);

}  // namespace verquill::advisors::retrieval
