// The checks of the identifiers that requests carry, against the log form of the same text: an
// identifier that passes is valid UTF-8 without control characters, so it is its own log form;
// the log form of anything is such text, within its length.
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/core/errors.h"
#include "backend/core/identifiers.h"
#include "fuzz_input.h"

namespace identifiers = verquill::core::identifiers;

namespace {

// Code points of valid UTF-8 without control characters; -1 for anything else.
long clean_code_points(std::string_view s) {
  long count = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return -1;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t >> 6) != 2) return -1;
      cp = (cp << 6) | (t & 0x3F);
    }
    static const std::uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return -1;
    i += n;
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::size_t max = input.byte() % 64;
  const std::string_view value = input.rest();

  bool accepted = true;
  try {
    identifiers::check_identifier("case_id", value, max);
  } catch (const verquill::core::InvalidIdentifier&) {
    accepted = false;
  }
  const long clean = clean_code_points(value);
  if (accepted != (clean >= 0 && static_cast<std::size_t>(clean) <= max)) {
    fuzz::broken("check_identifier disagrees with the rules of its header");
  }
  const std::string shown = identifiers::printable(value, max);
  const long shown_points = clean_code_points(shown);
  if (shown_points < 0) fuzz::broken("printable gave invalid UTF-8 or a control character");
  if (static_cast<std::size_t>(shown_points) > max) fuzz::broken("printable passed its length");
  if (accepted && shown != value) fuzz::broken("a valid identifier is not its own log form");
  return 0;
}
