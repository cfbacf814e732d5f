// OpenAI's answers as the Client reads them: the body arrives in pieces under the size limit,
// then a successful one is parsed within the depth limit and read as an embeddings answer (for
// 1 to 8 inputs) or a chat completion, and a failed one becomes its ApiError. The first byte
// chooses the kind, the second the piece size and whether the limit is the default or small.
// Any failure but ApiError is a fault.
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "openai/answers.h"
#include "openai/json_depth.h"

using namespace platform::openai;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t kind = input.byte();
  const std::uint8_t framing = input.byte();
  const std::size_t piece = std::size_t{1} + (framing & 0x3F) * 64;
  const std::size_t max_bytes =
      (framing & 0x80) ? (framing & 0x40) * 32 : ClientOptions{}.max_response_bytes;

  std::string body;
  bool too_large = false;
  for (std::string_view rest = input.rest(); !rest.empty() && !too_large;) {
    const std::string_view next = rest.substr(0, piece);
    const std::size_t before = body.size();
    too_large = !append_within(body, next, max_bytes);
    if (too_large && body.size() != before) fuzz::broken("a refused piece changed the body");
    rest.remove_prefix(next.size());
  }
  if (body.size() > max_bytes) fuzz::broken("a body passed its limit");
  if (too_large) return 0;

  const std::string key = "sk-fuzz-0123456789";
  try {
    switch (kind % 3) {
      case 0: {
        const std::size_t inputs = std::size_t{1} + (kind >> 2) % 8;
        const auto vectors = embeddings_of_answer(parse_answer("/embeddings", 200, body), inputs);
        if (vectors.size() != inputs) fuzz::broken("not one vector per input");
        for (const auto& v : vectors) {
          if (v.empty() || v.size() != vectors.front().size()) fuzz::broken("ragged vectors");
          for (const float x : v) {
            if (!std::isfinite(x)) fuzz::broken("a vector holds a value that is not finite");
          }
        }
        break;
      }
      case 1:
        (void)chat_content_of_answer(parse_answer("/chat/completions", 200, body));
        break;
      case 2: {
        const int status = 400 + (kind >> 2);
        const ApiError error = error_of_answer(status, body, key);
        if (error.status() != status) fuzz::broken("the error lost its status");
        if (std::string(error.what()).find(key) != std::string::npos) {
          fuzz::broken("the key appears in an error");
        }
        break;
      }
    }
  } catch (const ApiError& e) {
    if (std::string(e.what()).find(key) != std::string::npos) fuzz::broken("the key leaked");
  }
  return 0;
}
