/*
 * Decodes UTF-8 strictly, one code point at a time, for two uses: check_identifier throws at the
 * first thing it refuses, while printable mends the text and goes on. Both count code points, not
 * bytes, and both loops call next_code_point only with `at` inside the text.
 */
#include "backend/core/identifiers.h"

#include <array>
#include <cstdint>
#include <optional>

namespace verquill::core::identifiers {
namespace {

// The code point that starts at text[at], advancing `at` past it; nullopt for a byte sequence
// that is not well-formed UTF-8.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;  // a continuation byte or 0xF8..0xFF
  }
  // `at` is below text.size() here, so the subtraction cannot wrap; a sequence cut off by the end
  // of the text is refused before its bytes are read.
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: 0xC3 0xA9 starts as 0x03 and becomes 0x03 << 6 | 0x29
    // = 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  // A value below `smallest` was written longer than needed: 0xC0 0xAF gives 0x2F, under 0x80, and
  // is refused.
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  at += length;
  return value;
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

[[noreturn]] void refuse(std::string_view parameter, const std::string& reason) {
  throw InvalidIdentifier("Invalid " + std::string(parameter) + ": " + reason);
}

}  // namespace

bool is_identifier_parameter(std::string_view name) {
  static constexpr std::array<std::string_view, 4> NAMES = {"case_id", "case_ids", "source",
                                                            "document_id"};
  for (const auto known : NAMES) {
    if (name == known) return true;
  }
  return false;
}

void check_identifier(std::string_view parameter, std::string_view value,
                      std::size_t max_code_points) {
  std::size_t code_points = 0;
  for (std::size_t at = 0; at < value.size();) {
    const auto c = next_code_point(value, at);
    if (!c) refuse(parameter, "not valid UTF-8");
    if (is_control(*c)) refuse(parameter, "control characters are not allowed");
    // Counted before the comparison, so a value of exactly max_code_points passes; an empty value
    // skips the loop and passes too.
    if (++code_points > max_code_points) {
      refuse(parameter, "longer than " + std::to_string(max_code_points) + " characters");
    }
  }
}

std::string printable(std::string_view text, std::size_t max_code_points) {
  std::string out;
  std::size_t code_points = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const auto c = next_code_point(text, at);
    if (!c) {
      // A failed decode leaves `at` where it was, so this step is what keeps the loop moving. Only
      // one byte goes: in 0xE2 0x41 the 0xE2 is dropped and the 'A' kept.
      ++at;  // an ill-formed byte is dropped
      continue;
    }
    if (++code_points > max_code_points) break;
    if (is_control(*c)) {
      out.push_back('?');
    } else {
      out.append(text.substr(start, at - start));
    }
  }
  return out;
}

}  // namespace verquill::core::identifiers
