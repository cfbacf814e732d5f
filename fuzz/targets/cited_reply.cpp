// A cited answer's reply read whole and streamed, and its quotes checked against a window: the
// streamed answer is the parsed one however the reply is split; a verified quote is the window's
// own text at its span, within the window, beginning within the chunk, and normalises to what
// the model wrote; the sentences and their groundedness are read from any answer.
//
// Input: a byte for the size of the deltas (1 to 16 bytes), a byte for the chunk's length in
// code points, the window's text up to a line feed, then the reply.
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/advisors/retrieval/citations.h"
#include "fuzz_input.h"

using namespace verquill::advisors::retrieval::citations;

namespace {

std::u32string trimmed_normalised(std::string_view text) {
  std::u32string t = normalise(text).text;
  const std::size_t begin = t.find_first_not_of(U' ');
  if (begin == std::u32string::npos) return {};
  return t.substr(begin, t.find_last_not_of(U' ') - begin + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::size_t step = 1 + input.byte() % 16;
  const std::size_t chunk_length = input.byte();
  const std::string window(input.line());
  const std::string_view reply = input.rest();

  const ParsedReply parsed = parse_reply(reply);
  AnswerStream stream;
  std::string shown;
  for (std::size_t at = 0; at < reply.size(); at += step)
    shown += stream.feed(reply.substr(at, step));
  shown += stream.finish();
  if (shown != parsed.answer) fuzz::broken("the streamed answer differs from the parsed one");
  if (!parsed.shaped && !parsed.quotes.empty()) fuzz::broken("quotes of a reply out of shape");

  Passage passage;
  passage.n = 1;
  passage.source = "doc";
  passage.text = window;
  passage.window = window;
  passage.window_start = 1000;
  passage.chunk_length = chunk_length;
  passage.page_at_start = 1;
  const NormalisedText normalised_window = normalise(window);
  const std::size_t window_code_points = normalised_window.bytes.size() - 1;
  const std::vector<Citation> citations = verify_all(parsed.quotes, {passage});
  for (std::size_t i = 0; i < citations.size(); ++i) {
    const Citation& c = citations[i];
    if (c.n != parsed.quotes[i].n) fuzz::broken("a citation of another number");
    if (!c.verified) {
      if (c.quote != parsed.quotes[i].quote || c.char_start || c.page) {
        fuzz::broken("an unverified citation with a span or other words");
      }
      continue;
    }
    if (c.n != 1 || !c.char_start || !c.char_end || !c.page)
      fuzz::broken("a verified citation without its span");
    const std::size_t start = *c.char_start - 1000, end = *c.char_end - 1000;
    const std::size_t chunk = chunk_length == 0 ? window_code_points : chunk_length;
    if (start >= end || end > window_code_points || start >= chunk) {
      fuzz::broken("a verified span outside the window or the chunk");
    }
    const std::size_t b0 = normalised_window.bytes[start], b1 = normalised_window.bytes[end];
    if (c.quote != window.substr(b0, b1 - b0))
      fuzz::broken("a verified quote that is not the span");
    if (trimmed_normalised(c.quote) != trimmed_normalised(parsed.quotes[i].quote)) {
      fuzz::broken("a verified span that does not normalise to the quote");
    }
  }
  const std::vector<Sentence> split = sentences(parsed.answer, citations);
  const double g = groundedness(split);
  if (g < 0.0 || g > 1.0) fuzz::broken("groundedness outside [0, 1]");
  (void)format_passages({passage});
  return 0;
}
