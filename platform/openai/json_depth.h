// Nesting depth of JSON text, measured before it is parsed.
//
// A parsed JSON value is copied and written out recursively, so a value nested without bound
// can exhaust the stack. Text that comes from outside (API answers, model output) is checked
// with within_json_depth before it is parsed. Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::openai {

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// True when no array or object of `text` opens deeper than `max_depth` levels ("[]" is one
// level). Brackets inside strings do not count. One linear pass, no recursion; the text need not
// be valid JSON: a parser that reads it never goes deeper than this pass found, because it
// stops at the first error.
bool within_json_depth(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH) noexcept;

}  // namespace platform::openai
