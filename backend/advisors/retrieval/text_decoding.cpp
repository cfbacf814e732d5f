#include "backend/advisors/retrieval/text_decoding.h"

#include <cstddef>
#include <cstring>

namespace verquill::advisors::retrieval {
namespace {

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
      out.append(bytes.data() + pos, end - pos);
      pos = end;
      continue;
    }
    const char c = bytes[pos];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (NORMALIZE_LINES && c == '\r') {
        pos += pos + 1 < bytes.size() && bytes[pos + 1] == '\n' ? 2 : 1;
        out[written++] = '\n';
      } else {
        out[written++] = c;
        ++pos;
      }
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

bool is_valid_utf8(std::string_view bytes) {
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

}  // namespace verquill::advisors::retrieval
