// The word reader on any text: with its plain-ASCII path it must give exactly the words of ICU
// alone (folded text, spans in code points and in bytes), and every span must lie in the text
// and in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "text_search/words.h"

namespace {

struct Read {
  std::string folded;
  std::size_t start, end, byte_start, byte_end;
  bool operator==(const Read&) const = default;
};

std::vector<Read> read_all(platform::text_search::WordReader& reader, std::string_view text) {
  std::vector<Read> out;
  reader.read(text, [&](const platform::text_search::WordSpan& w) {
    out.push_back({std::string(w.folded), w.start, w.end, w.byte_start, w.byte_end});
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::text_search::WordReader fast;
  static platform::text_search::WordReader icu(false);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = read_all(fast, text);
  if (got != read_all(icu, text)) std::abort();
  std::size_t before = 0;
  for (const auto& w : got) {
    if (w.folded.empty() || w.start >= w.end || w.byte_start >= w.byte_end ||
        w.byte_start < before || w.byte_end > text.size()) {
      std::abort();
    }
    before = w.byte_end;
  }
  return 0;
}
