// Request heads and their bodies' framing (Content-Length, chunked with extensions and
// trailers), read as a connection reads them: the first byte chooses the size of each read and
// the limits (the server's defaults, or small ones that the fuzzer can reach); the rest is what
// the client sends.
#include <cstdint>
#include <set>

#include "fuzz_input.h"
#include "http/request_reading.h"
#include "http/server.h"

using namespace platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t choice = input.byte();
  detail::ReadLimits limits;
  const ServerOptions defaults;
  limits.max_head_bytes = defaults.max_head_bytes;
  limits.max_body_bytes = defaults.max_body_bytes;
  if (choice & 0x80) {
    limits.max_head_bytes = 64 + (choice & 0x0F) * 64;
    limits.max_body_bytes = (choice & 0x30) * 16;
  }
  const std::size_t read_size = (choice & 0x40) ? std::size_t{1} + (choice & 0x0F) : 4096;

  static const std::set<int> REFUSALS = {400, 413, 415, 431, 501};
  for (const auto& request : detail::read_requests(input.rest(), limits, read_size)) {
    if (request.body.size() > limits.max_body_bytes) fuzz::broken("a body passed its limit");
    if (request.refusal && !REFUSALS.count(request.refusal->status)) {
      fuzz::broken("an unexpected refusal status");
    }
    if (request.refusal && request.complete) fuzz::broken("a refused request is complete");
  }
  return 0;
}
