/*
 * Works on UTF-8 text byte by byte: counts characters, trims white space at both ends and fills
 * named placeholders in templates. The white-space set goes beyond ASCII, so the helpers report a
 * length of one to three bytes, and strip_whitespace moves in from each end by that length.
 */
#include "backend/advisors/pii/text.h"

#include <cstdint>

namespace verquill::advisors::pii {
namespace {

// Length in bytes of the white-space character that starts at `pos`, or 0.
std::size_t space_at(std::string_view s, std::size_t pos) {
  // Unsigned, since a plain char may be negative and would then never equal 0xC2. `pos` must lie
  // inside `s`, because the first byte is read without a check.
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const std::uint8_t c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length in bytes of the white-space character that ends at `end` (exclusive), or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Cuts the view at `end` and accepts only a character that fills the gap exactly. For the bytes
  // C2 A0, length 1 tests A0 alone and fails, and length 2 matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so the two bytes of é count once.
  for (const char ch : text) n += (static_cast<std::uint8_t>(ch) & 0xC0) != 0x80;
  return n;
}

std::string_view strip_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string fill_template(
    std::string_view template_text,
    const std::vector<std::pair<std::string_view, std::string_view>>& values) {
  // Counts each value once; a placeholder used twice may make the string grow past this
  // reservation, which is harmless.
  std::size_t size = template_text.size();
  for (const auto& [name, value] : values) size += value.size();
  std::string out;
  out.reserve(size);
  std::size_t pos = 0;
  while (pos < template_text.size()) {
    const std::size_t open = template_text.find('{', pos);
    if (open == std::string_view::npos) break;
    bool replaced = false;
    for (const auto& [name, value] : values) {
      const std::size_t close = open + 1 + name.size();
      if (close < template_text.size() && template_text.compare(open + 1, name.size(), name) == 0 &&
          template_text[close] == '}') {
        out.append(template_text.substr(pos, open - pos));
        out.append(value);
        pos = close + 1;
        replaced = true;
        break;
      }
    }
    // No name fits this brace, so it is copied and the search resumes right after it: {"a":
    // "{source}"} with source = x gives {"a": "x"}.
    if (!replaced) {
      out.append(template_text.substr(pos, open + 1 - pos));
      pos = open + 1;
    }
  }
  out.append(template_text.substr(pos));
  return out;
}

}  // namespace verquill::advisors::pii
