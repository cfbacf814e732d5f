// Request heads and their bodies' framing (Content-Length, chunked with extensions and
// trailers), read as a connection reads them: the first byte chooses the size of each read and
// the limits (the server's defaults, or small ones that the fuzzer can reach); the rest is what
// the client sends. The same bytes are read again in one piece, which must read the same
// requests whole.
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "http/request_reading.h"
#include "http/server.h"

using namespace platform::http;

namespace {

// The requests read whole, in order: each one's target and body.
std::vector<std::pair<std::string, std::string>> read_whole(
    const std::vector<detail::ReadRequest>& requests) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : requests) {
    if (!r.complete) break;
    out.emplace_back(r.line.target, r.body);
  }
  return out;
}

void print(const std::vector<detail::ReadRequest>& requests, std::size_t read_size) {
  std::fprintf(stderr, "reads of %zu bytes:\n", read_size);
  for (const auto& r : requests) {
    std::fprintf(stderr, "  %s body of %zu bytes, %s, refusal %d %s\n", r.line.target.c_str(),
                 r.body.size(), r.complete ? "complete" : "incomplete",
                 r.refusal ? r.refusal->status : 0, r.refusal ? r.refusal->detail.c_str() : "");
  }
}

}  // namespace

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
  const auto requests = detail::read_requests(input.rest(), limits, read_size);
  // How the bytes arrive (one by one, or many at once) changes nothing of the requests read
  // whole: no limit is passed in one way that holds in another. The refusal of the first request
  // that is not read whole may differ: the parser finds some faults as soon as it sees them and
  // others only once it holds a whole line or head (a head that breaks the syntax and passes the
  // limit is refused for one or the other; a chunk header with an unclosed quoted extension is
  // read up to its line's end when it arrives in pieces, past it when whole).
  const auto whole = detail::read_requests(input.rest(), limits, input.rest().size());
  if (read_whole(requests) != read_whole(whole)) {
    print(requests, read_size);
    print(whole, input.rest().size());
    fuzz::broken("the outcome depends on the read size");
  }
  for (const auto& request : requests) {
    if (request.body.size() > limits.max_body_bytes) fuzz::broken("a body passed its limit");
    if (request.refusal && !REFUSALS.count(request.refusal->status)) {
      fuzz::broken("an unexpected refusal status");
    }
    if (request.refusal && request.complete) fuzz::broken("a refused request is complete");
  }
  return 0;
}
