// A streamed chat completion as the Client reads it: the event stream arrives in reads of a
// size the first byte chooses (or, when its top bit is set, of sizes the following bytes choose
// in turn). Read so, it must give the same pieces of text, the same end and the same failure as
// read whole; a piece is never empty; any failure but ApiError is a fault, and the key never
// appears in one.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "openai/client.h"
#include "openai/event_stream.h"

using namespace platform::openai;

namespace {

const std::string KEY = "sk-fuzz-0123456789";

struct Outcome {
  std::vector<std::string> pieces;
  bool done = false;
  bool failed = false;
  std::string error;
};

Outcome read(const std::vector<std::string_view>& reads) {
  Outcome out;
  ChatStreamReader reader(KEY);
  try {
    for (const auto r : reads) {
      reader.feed(r, [&](std::string_view piece) {
        if (piece.empty()) fuzz::broken("an empty piece was passed on");
        out.pieces.emplace_back(piece);
      });
    }
    out.done = reader.done();
    if (out.done) reader.finish();
  } catch (const ApiError& e) {
    out.failed = true;
    out.error = e.what();
    if (out.error.find(KEY) != std::string::npos) fuzz::broken("the key appears in an error");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t framing = input.byte();
  std::vector<std::uint8_t> sizes;
  if (framing & 0x80) {
    for (int i = 0; i < (framing & 0x0F) + 1; ++i) sizes.push_back(input.byte());
  } else {
    sizes.push_back(framing);
  }
  const std::string_view stream = input.rest();

  std::vector<std::string_view> reads;
  std::size_t next = 0;
  for (std::string_view rest = stream; !rest.empty();) {
    const std::size_t piece = std::size_t{1} + sizes[next++ % sizes.size()] % 64;
    reads.push_back(rest.substr(0, piece));
    rest.remove_prefix(reads.back().size());
  }
  const Outcome split = read(reads);
  const Outcome whole = read({stream});
  if (split.failed != whole.failed || split.error != whole.error) {
    fuzz::broken("reads of another size failed otherwise");
  }
  if (!whole.failed && (split.pieces != whole.pieces || split.done != whole.done)) {
    fuzz::broken("reads of another size gave other text");
  }
  return 0;
}
