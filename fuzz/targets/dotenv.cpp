// The `.env` reader: whatever the text, every entry has a key without '=', a line break or
// blanks at either end.
#include <cstdint>
#include <string_view>

#include "dotenv/dotenv.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : platform::dotenv::parse(text)) {
    if (key.empty()) fuzz::broken("an empty key");
    if (key.find_first_of("=\n") != std::string::npos)
      fuzz::broken("a key holds '=' or a line break");
    if (key.front() == ' ' || key.back() == ' ') fuzz::broken("a key keeps its blanks");
  }
  return 0;
}
