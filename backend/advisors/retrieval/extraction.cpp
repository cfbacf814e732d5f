#include "backend/advisors/retrieval/extraction.h"

#include <array>

#include "backend/advisors/retrieval/text_decoding.h"
#include "backend/core/errors.h"

namespace verquill::advisors::retrieval {
namespace {

struct Signature {
  std::string_view magic;
  const char* what;
};

// Formats that are plainly not text, recognised by their first bytes.
// Anything else without a NUL byte reads as text.
constexpr std::array<Signature, 5> BINARY_SIGNATURES = {{
    {"%PDF-", "a PDF document"},
    {"PK\x03\x04", "a ZIP container"},
    {"\x7f"
     "ELF",
     "an executable"},
    {"\x89PNG", "a PNG image"},
    {"\xff\xd8\xff", "a JPEG image"},
}};

}  // namespace

std::vector<ExtractedDocument> extract_documents(const std::string& source,
                                                 std::string_view bytes) {
  for (const auto& signature : BINARY_SIGNATURES) {
    if (bytes.substr(0, signature.magic.size()) == signature.magic) {
      throw core::DocumentUnsupported(source, std::string("unsupported format: ") + signature.what);
    }
  }
  if (bytes.find('\0') != std::string_view::npos) {
    throw core::DocumentUnsupported(source, "unsupported format: binary content");
  }
  return {{source, "text", decode_text_file(bytes)}};
}

}  // namespace verquill::advisors::retrieval
