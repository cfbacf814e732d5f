#pragma once
// SHA-256 digests as lower-case hex text. Pure functions: safe from any thread.
#include <initializer_list>
#include <string>
#include <string_view>

namespace verquill::common {

// The SHA-256 of `bytes`, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 of the parts, each preceded by its length, so that no two different lists of
// parts give the same input; as 64 lower-case hex digits.
std::string sha256_hex_of_parts(std::initializer_list<std::string_view> parts);

}  // namespace verquill::common
