#pragma once
// Identifiers that requests carry (case ids, sources, document ids): they name collections and
// chunks and reach the log, so each is checked where the request comes in, before any work is
// done with it. Pure functions: safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

#include "backend/core/errors.h"

namespace verquill::core::identifiers {

// True for the request parameters that carry identifiers: case_id, case_ids (each value),
// source and document_id.
bool is_identifier_parameter(std::string_view name);

// Throws core::InvalidIdentifier naming `parameter` unless `value` is valid UTF-8 (shortest forms,
// no surrogates, nothing past U+10FFFF), holds no control character (U+0000..U+001F, U+007F,
// U+0080..U+009F) and is at most `max_code_points` code points long.
void check_identifier(std::string_view parameter, std::string_view value,
                      std::size_t max_code_points);

// `text` fit for a log line: control characters (C0, DEL, C1) shown as '?', invalid UTF-8
// dropped, cut after `max_code_points` code points.
std::string printable(std::string_view text, std::size_t max_code_points);

}  // namespace verquill::core::identifiers
