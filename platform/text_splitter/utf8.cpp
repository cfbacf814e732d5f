#include "text_splitter/utf8.h"

#include <cstring>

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

// Length of the well-formed UTF-8 character at `pos`, or 0 when the byte there starts none.
std::size_t character_length(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return 1;
  const std::size_t left = s.size() - pos;
  const auto tail = [&](std::size_t i) { return (byte(pos + i) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && tail(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char b1 = byte(pos + 1);
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && tail(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char b1 = byte(pos + 1);
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

// Writes the well-formed characters of `bytes` to `out`, optionally turning line endings into
// "\n"; the number of bytes written. `out` may be bytes.data() itself: the output never runs
// ahead of the input. A byte that starts no character is skipped alone: a continuation byte
// never starts a character, so the next valid character is never swallowed with it.
template <bool NORMALIZE_LINES>
std::size_t decode_to(std::string_view bytes, char* out) {
  std::size_t pos = 0;
  std::size_t written = 0;
  while (pos < bytes.size()) {
    // A run of plain ASCII (without "\r" when line endings change) is copied whole.
    std::size_t end = pos;
    while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80 &&
           !(NORMALIZE_LINES && bytes[end] == '\r')) {
      ++end;
    }
    if (end > pos) {
      if (out + written != bytes.data() + pos)
        std::memmove(out + written, bytes.data() + pos, end - pos);
      written += end - pos;
      pos = end;
      continue;
    }
    if (NORMALIZE_LINES && bytes[pos] == '\r') {
      pos += pos + 1 < bytes.size() && bytes[pos + 1] == '\n' ? 2 : 1;
      out[written++] = '\n';
      continue;
    }
    const std::size_t n = character_length(bytes, pos);
    if (n == 0) {
      ++pos;
    } else {
      std::memmove(out + written, bytes.data() + pos, n);
      written += n;
      pos += n;
    }
  }
  return written;
}

template <bool NORMALIZE_LINES>
std::string decode(std::string_view bytes) {
  std::string out(bytes.size(), '\0');
  out.resize(decode_to<NORMALIZE_LINES>(bytes, out.data()));
  return out;
}

template <bool NORMALIZE_LINES>
void decode_in_place(std::string& text) {
  text.resize(decode_to<NORMALIZE_LINES>(text, text.data()));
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

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t n = character_length(bytes, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string drop_invalid_utf8(std::string_view bytes) {
  return decode<false>(bytes);
}

std::string decode_text_file(std::string_view bytes) {
  return decode<true>(bytes);
}

void drop_invalid_utf8_in_place(std::string& text) {
  decode_in_place<false>(text);
}

void decode_text_file_in_place(std::string& text) {
  decode_in_place<true>(text);
}

}  // namespace platform::text
