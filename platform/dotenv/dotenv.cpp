/*
 * Turns the text of a settings file into key and value pairs and puts them into the process
 * environment. The text is cut into lines and each line at its first equals sign; the right side
 * then goes through the value parser, which handles quotes, escapes and inline comments. Loading
 * applies the pairs in file order and returns them all, even those whose variable kept an earlier
 * value.
 */
#include "dotenv/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform::dotenv {
namespace {

// The carriage return is included so that CRLF lines, which are cut at the line feed, lose it.
constexpr std::string_view BLANKS = " \t\r\f\v";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(BLANKS);
  return s.substr(first, last - first + 1);
}

std::string unquote_double(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\\' && i + 1 < body.size()) {
      const char n = body[++i];
      switch (n) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        default:
          // An unknown escape keeps its backslash, so \d stays \d.
          out += '\\';
          out += n;
          break;
      }
    } else {
      out += c;
    }
  }
  return out;
}

std::string parse_value(std::string_view raw) {
  raw = trim(raw);
  if (raw.size() >= 1 && (raw.front() == '"' || raw.front() == '\'')) {
    const char quote = raw.front();
    // Find the closing quote (a double-quoted value may escape it).
    for (std::size_t i = 1; i < raw.size(); ++i) {
      if (quote == '"' && raw[i] == '\\') {
        ++i;
        continue;
      }
      if (raw[i] == quote) {
        // What follows the closing quote is dropped: "a" # note gives a.
        const auto body = raw.substr(1, i - 1);
        return quote == '"' ? unquote_double(body) : std::string(body);
      }
    }
    // No closing quote: take the text as it stands.
    return std::string(raw);
  }
  // The blank belongs to the mark, so a#b # c gives a#b.
  const auto comment = raw.find(" #");
  if (comment != std::string_view::npos) raw = trim(raw.substr(0, comment));
  return std::string(raw);
}

}  // namespace

Entries parse(std::string_view text) {
  Entries entries;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = trim(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    entries.emplace_back(std::string(key), parse_value(line.substr(eq + 1)));
    if (end == text.size()) break;
  }
  return entries;
}

Entries load(const std::filesystem::path& file, bool override_existing) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  Entries entries = parse(buffer.str());
  // For a repeated key that was not set before, the first entry wins without overriding, since
  // setenv then keeps what it finds; with overriding, the last wins.
  for (const auto& [key, value] : entries) {
    ::setenv(key.c_str(), value.c_str(), override_existing ? 1 : 0);
  }
  return entries;
}

}  // namespace platform::dotenv
