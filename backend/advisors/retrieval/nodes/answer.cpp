/*
 * Turns retrieved chunks into one numbered context, puts it to the chat model with the question
 * and trims the reply. The trimming works on UTF-8 bytes: sequences are decoded at either end and
 * dropped while they are white space, so multi-byte blanks go whole and inner text is untouched.
 */
#include "backend/advisors/retrieval/nodes/answer.h"

#include "backend/advisors/retrieval/prompts.h"

namespace verquill::advisors::retrieval {
namespace {

constexpr const char* SEPARATOR = "\n\n---\n\n";

// White space as Unicode counts it (the ASCII controls and blanks, NEL, NBSP and the wide
// spaces and separators), so a reply padded with any of them is trimmed.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence text[pos, pos + len), or 0xFFFD.
char32_t decode(const std::string& text, std::size_t pos, std::size_t len) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  if (len == 1) return byte(0);
  // Keeps the lead byte's payload bits, then adds six per following byte. For C2 A0 the mask is
  // 0x1f, leaving 2; shifted by six and joined with 0x20 that is 0xa0, a no-break space.
  char32_t c = byte(0) & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) {
    // The replacement value is not white space, so trimming stops at a broken sequence.
    if ((byte(i) & 0xc0) != 0x80) return 0xfffd;
    c = (c << 6) | (byte(i) & 0x3f);
  }
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;
}

std::string trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(text[begin]));
    if (begin + len > end || !is_space(decode(text, begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes to find the lead byte of the last
    // character. The length check below rejects a lead that does not fit the bytes found.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    const std::size_t len = end - start;
    if (sequence_length(static_cast<unsigned char>(text[start])) != len ||
        !is_space(decode(text, start, len))) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string strip_whitespace(const std::string& text) {
  return trimmed(text);
}

std::string build_context(const std::vector<RetrievedChunk>& documents) {
  std::string context;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (i > 0) context += SEPARATOR;
    context += '[';
    context += std::to_string(i + 1);
    context += "] Source: ";
    context += documents[i].metadata.source_or_unknown();
    context += '\n';
    context += documents[i].text;
  }
  return context;
}

RagUpdate answer_node(const RagState& state, const common::llm::ChatModels& chat_models) {
  RagUpdate update;
  // Asking the model with an empty context would cost a call and invite an answer without sources.
  if (state.documents.empty()) {
    update.answer = NO_MATCHING_DOCUMENTS;
    return update;
  }
  const auto messages = rag_messages(state.question, build_context(state.documents));
  const auto llm = chat_models.get_llm(0);
  update.answer = strip_whitespace(llm->invoke(messages).content);
  return update;
}

}  // namespace verquill::advisors::retrieval
