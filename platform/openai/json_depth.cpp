/*
 * Scans JSON text once with a bracket counter and a flag for being inside a string, and stops at
 * the first bracket that goes too deep: "[[1]]" with a limit of 1 fails at the second bracket.
 */
#include "openai/json_depth.h"

namespace platform::openai {

bool within_json_depth(std::string_view text, std::size_t max_depth) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace platform::openai
