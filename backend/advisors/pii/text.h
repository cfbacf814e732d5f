#pragma once
// Text helpers of the PII advisor: lengths in code points, trimming of white space the way
// model replies are trimmed, and filling a prompt template's named placeholders.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace verquill::advisors::pii {

// Number of Unicode code points of UTF-8 text (bytes that do not continue a sequence).
std::size_t code_points(std::string_view text);

// `text` without leading and trailing white space: ASCII white space, the separators
// U+001C..U+001F, and the Unicode space characters (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view strip_whitespace(std::string_view text);

// `template_text` with every "{name}" of `values` replaced by its value, in one pass: inserted
// values are not searched again, and every other brace stays as it is.
std::string fill_template(std::string_view template_text,
                          const std::vector<std::pair<std::string_view, std::string_view>>& values);

}  // namespace verquill::advisors::pii
