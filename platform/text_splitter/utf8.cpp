#include "text_splitter/utf8.h"

namespace platform::text {
namespace {

// Byte length of the white-space character that starts at `p`, or 0.
std::size_t leading_space_length(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) ? 1 : 0;
  const auto left = static_cast<std::size_t>(end - p);
  if (b0 == 0xC2) return (left >= 2 && p[1] == 0xA0) ? 2 : 0;
  if (left < 3) return 0;
  const unsigned char b1 = p[1];
  const unsigned char b2 = p[2];
  switch (b0) {
    case 0xE1:  // U+1680
      return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (b1 == 0x80) {
        return (b2 <= 0x8A && b2 >= 0x80) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
      }
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;
    case 0xE3:  // U+3000
      return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    case 0xEF:  // U+FEFF
      return (b1 == 0xBB && b2 == 0xBF) ? 3 : 0;
    default:
      return 0;
  }
}

// Byte length of the white-space character that ends just before `end`, or 0.
std::size_t trailing_space_length(const unsigned char* begin, const unsigned char* end) noexcept {
  const unsigned char last = end[-1];
  if (last < 0x80) return (last == ' ' || (last >= 0x09 && last <= 0x0D)) ? 1 : 0;
  const auto left = static_cast<std::size_t>(end - begin);
  if (left >= 2 && last == 0xA0 && end[-2] == 0xC2) return 2;
  if (left >= 3 && leading_space_length(end - 3, end) == 3) return 3;
  return 0;
}

}  // namespace

std::size_t count_code_points(std::string_view utf8_text) noexcept {
  // Branch-free so the compiler can vectorise it: every byte except a continuation byte
  // (10xxxxxx, i.e. -128..-65 as a signed char) starts a code point.
  std::size_t count = 0;
  for (const char c : utf8_text) count += static_cast<signed char>(c) >= -64;
  return count;
}

std::string_view trim_white_space(std::string_view utf8_text) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(utf8_text.data());
  const auto* end = begin + utf8_text.size();
  while (begin != end) {
    const std::size_t n = leading_space_length(begin, end);
    if (n == 0) break;
    begin += n;
  }
  while (begin != end) {
    const std::size_t n = trailing_space_length(begin, end);
    if (n == 0) break;
    end -= n;
  }
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

}  // namespace platform::text
