#pragma once
// A `.env` file loader: KEY=VALUE lines into the process environment.
//
// Syntax: one setting a line; blank lines and lines starting with "#" are skipped; an optional
// "export " prefix; blanks around the key and the value are ignored; a value may be quoted with
// '...' (taken literally) or "..." (\n, \t, \", \\ escapes); an unquoted value ends at " #"
// (an inline comment). "KEY=" sets the empty text. Lines without "=" are ignored.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::dotenv {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The settings of a file's text, in file order.
Entries parse(std::string_view text);

// Loads the file into the process environment. Variables already set keep their value unless
// `override_existing`. A missing file loads nothing. Returns the entries read from the file.
Entries load(const std::filesystem::path& file, bool override_existing = false);

}  // namespace platform::dotenv
