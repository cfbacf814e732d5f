#pragma once
// Decoding of uploaded bytes as UTF-8 text: the platform's UTF-8 module, under the names the
// ingestion code uses.
#include "text_splitter/utf8.h"

namespace verquill::advisors::retrieval {

using platform::text::decode_text_file;
using platform::text::decode_text_file_in_place;
using platform::text::drop_invalid_utf8;
using platform::text::drop_invalid_utf8_in_place;
using platform::text::is_valid_utf8;

}  // namespace verquill::advisors::retrieval
