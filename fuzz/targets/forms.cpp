// Form bodies as a connection hands them on: the first line is the request's Content-Type, the
// next byte the size of the pieces the body arrives in, the rest the body. A multipart body goes
// through the upload sink (file parts into temporary files, which must all be gone once the
// sink is), a URL-encoded one through its parser; the same bytes are also read as a query
// string and a header's parameters.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_input.h"
#include "http/form_data.h"
#include "http/upload_sink.h"

using namespace platform::http;
namespace fs = std::filesystem;

namespace {

const fs::path& upload_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "fuzz-forms-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

void feed(detail::BodySink& sink, std::string_view body, std::size_t piece) {
  while (!body.empty()) {
    const std::size_t n = std::min(piece, body.size());
    sink.data(body.substr(0, n));
    body.remove_prefix(n);
  }
  sink.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::string content_type(input.line());
  const std::size_t piece = std::size_t{1} + input.byte() * 16;
  const std::string_view body = input.rest();

  const std::string media = media_type(content_type);
  if (media == "multipart/form-data") {
    try {
      auto sink = detail::BodySink::multipart(
          header_parameter(content_type, "boundary").value_or(""), upload_dir());
      feed(sink, body, piece);
      for (const auto& part : *sink.parts()) {
        if (part.head.filename.has_value() != (part.file != nullptr)) {
          fuzz::broken("a file part without its file, or a file for a field");
        }
      }
    } catch (const MalformedBody&) {
    }
    if (!fs::is_empty(upload_dir())) fuzz::broken("an upload's temporary file outlived its sink");
  } else {
    auto sink = detail::BodySink::url_encoded();
    feed(sink, body, piece);
    for (const auto& [name, value] : sink.fields()) {
      if (name.empty()) fuzz::broken("a URL-encoded field without a name");
    }
  }
  (void)parse_url_encoded(content_type);
  (void)percent_decode(body, false);
  return 0;
}
