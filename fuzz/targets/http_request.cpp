// Request heads and their bodies' framing (Content-Length, chunked with extensions and
// trailers), read as a connection reads them: the first byte chooses the size of each read and
// the limits (the server's defaults, or small ones that the fuzzer can reach); the rest is what
// the client sends.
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

// What the connection makes of the requests that it reads whole, in order: each one's target
// and body; then the refusal (or none) of the first that it does not.
struct Outcome {
  std::vector<std::pair<std::string, std::string>> whole;
  int refusal = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(const std::vector<detail::ReadRequest>& requests) {
  Outcome out;
  for (const auto& r : requests) {
    if (!r.complete) {
      out.refusal = r.refusal ? r.refusal->status : 0;
      break;
    }
    out.whole.emplace_back(r.line.target, r.body);
  }
  return out;
}

// How the bytes arrive (one by one, or many at once) changes nothing of the requests read whole,
// nor of a refusal of a body over its limit or of a coding. A head that breaks HTTP's syntax and
// does not end within the bytes or its limit may be refused for its syntax as soon as the parser
// sees the fault, for its length, or closed when the bytes end: the parser looks for the end of a
// head that arrives in pieces before it parses it again.
bool same_outcome(const Outcome& a, const Outcome& b) {
  if (a.whole != b.whole) return false;
  const auto broken_head = [](int status) { return status == 0 || status == 400 || status == 431; };
  return a.refusal == b.refusal || (broken_head(a.refusal) && broken_head(b.refusal));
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
  const auto whole = detail::read_requests(input.rest(), limits, input.rest().size());
  if (!same_outcome(outcome_of(requests), outcome_of(whole))) {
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
