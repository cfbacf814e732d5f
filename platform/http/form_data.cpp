/*
 * Decodes form bodies and the header values that describe them. URL-encoded text is split and
 * decoded in one call, while multipart bodies go through a parser that takes input in pieces of
 * any size and reports each part through callbacks: begin, then data zero or more times, then end.
 * Between calls the parser keeps only its state and the bytes it cannot yet judge. Callers feed
 * all the input and then call finish(), which rejects a body that was cut short.
 */
#include "http/form_data.h"

#include <algorithm>

namespace platform::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on ASCII letters alone, whatever the locale, so bytes of UTF-8 text pass unchanged.
char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters after the first ';' of a header value (`type; a=1; b="x;y"`), names
// lower-cased, quoted values unquoted.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view header) {
  // Scans once from left to right; `i` stands on a ';' whenever the loop starts again. A parameter
  // without '=' gets an empty value, and an unterminated quote runs to the end of the header.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;  // past ';'
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    const std::size_t name_begin = i;
    while (i < header.size() && header[i] != '=' && header[i] != ';') ++i;
    const std::string name = lower(trim(header.substr(name_begin, i - name_begin)));
    std::string value;
    if (i < header.size() && header[i] == '=') {
      ++i;
      while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
      if (i < header.size() && header[i] == '"') {
        ++i;
        // Only \" and \\ are taken as escapes: clients send Windows paths with bare
        // backslashes ("C:\dir\a.zip").
        while (i < header.size() && header[i] != '"') {
          if (header[i] == '\\' && i + 1 < header.size() &&
              (header[i + 1] == '"' || header[i + 1] == '\\')) {
            ++i;
          }
          value.push_back(header[i++]);
        }
        // Text between the closing quote and the next ';' is dropped.
        if (i < header.size()) ++i;  // closing quote
        while (i < header.size() && header[i] != ';') ++i;
      } else {
        const std::size_t value_begin = i;
        while (i < header.size() && header[i] != ';') ++i;
        value = std::string(trim(header.substr(value_begin, i - value_begin)));
      }
    }
    if (!name.empty()) out.emplace_back(name, std::move(value));
    if (i >= header.size() || header[i] != ';') break;
  }
  return out;
}

}  // namespace

// Never fails: a '%' without two hex digits after it is kept as it stands. "%41%4" gives "A%4".
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Keeps order and duplicates, and drops pairs with an empty name: "a=1&&b&=2&a=3" gives (a,1),
// (b,""), (a,3).
std::vector<std::pair<std::string, std::string>> parse_url_encoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find('&', begin);
    if (end == std::string_view::npos) end = text.size();
    // The split comes before decoding, so an encoded "%26" or "%3D" ends up inside a name or value
    // instead of dividing it.
    const std::string_view pair = text.substr(begin, end - begin);
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    if (!name.empty()) {
      pairs.emplace_back(
          percent_decode(name, true),
          eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true));
    }
    begin = end + 1;
  }
  return pairs;
}

// Matches the name without regard to case; the first of several equal names wins.
std::optional<std::string> header_parameter(std::string_view header, std::string_view name) {
  const std::string wanted = lower(name);
  for (auto& [key, value] : parameters(header)) {
    if (key == wanted) return std::move(value);
  }
  return std::nullopt;
}

std::string media_type(std::string_view content_type) {
  return lower(trim(content_type.substr(0, content_type.find(';'))));
}

MultipartParser::MultipartParser(std::string boundary, Callbacks callbacks,
                                 std::size_t max_part_head_bytes)
    : delimiter_("\r\n--" + boundary),
      callbacks_(std::move(callbacks)),
      max_part_head_bytes_(max_part_head_bytes) {
  // An empty boundary would make every "\r\n--" a delimiter; the upper limit also bounds the tail
  // that step() holds back.
  if (boundary.empty() || boundary.size() > 200) {
    throw MalformedBody("multipart boundary is missing or longer than 200 characters");
  }
  // The first delimiter may stand at the very start of the body, without a line break before it.
  buffer_ = "\r\n";
}

void MultipartParser::feed(std::string_view bytes) {
  if (state_ == State::Epilogue) return;
  buffer_.append(bytes);
  // Each step only moves offset_, so the consumed bytes are erased once per feed. The views passed
  // to callbacks_.data point into buffer_ and are valid only during the call.
  while (step()) {
  }
  buffer_.erase(0, offset_);
  offset_ = 0;
}

void MultipartParser::finish() {
  if (state_ != State::Epilogue) {
    throw MalformedBody("multipart body ends before its closing boundary");
  }
}

// Makes one state transition and returns true if the next state may already be able to work on the
// buffered bytes; false means it needs more input or has reached the end.
bool MultipartParser::step() {
  const std::string_view pending = std::string_view(buffer_).substr(offset_);
  switch (state_) {
    case State::Preamble:
    case State::Body: {
      const std::size_t at = pending.find(delimiter_);
      if (at == std::string_view::npos) {
        // Hand on everything that cannot be the start of a delimiter.
        const std::size_t keep = std::min(pending.size(), delimiter_.size() - 1);
        // With boundary "abc" the delimiter has 7 bytes, so 6 are held back: of "hello\r\n--a",
        // "hell" is passed on and "o\r\n--a" waits for the next feed.
        const std::size_t safe = pending.size() - keep;
        if (state_ == State::Body && safe > 0) callbacks_.data(pending.substr(0, safe));
        offset_ += safe;
        return false;
      }
      // Bytes before the first delimiter belong to no part and are discarded without a callback.
      if (state_ == State::Body) {
        if (at > 0) callbacks_.data(pending.substr(0, at));
        callbacks_.end();
      }
      offset_ += at + delimiter_.size();
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::AfterDelimiter: {
      // Two bytes are needed to tell the closing "--" from a line break.
      if (pending.size() < 2) return false;
      if (pending.substr(0, 2) == "--") {
        state_ = State::Epilogue;
        offset_ = buffer_.size();
        return false;
      }
      // Transport padding may follow the boundary before its line break.
      std::size_t i = 0;
      while (i < pending.size() && (pending[i] == ' ' || pending[i] == '\t')) ++i;
      // Bounds the padding, which would otherwise pile up in buffer_ while the line break is
      // awaited.
      if (i > 256) throw MalformedBody("multipart boundary line is malformed");
      if (pending.size() < i + 2) return false;
      if (pending.substr(i, 2) != "\r\n")
        throw MalformedBody("multipart boundary line is malformed");
      offset_ += i;  // the line break stays: the part's header block begins with it
      state_ = State::Headers;
      return true;
    }
    case State::Headers: {
      // Because the line break after the boundary was kept, a part with no headers at all also
      // matches here, at position 0.
      const std::size_t at = pending.find("\r\n\r\n");
      if (at == std::string_view::npos) {
        if (pending.size() > max_part_head_bytes_) {
          throw MalformedBody("multipart part headers are longer than " +
                              std::to_string(max_part_head_bytes_) + " bytes");
        }
        return false;
      }
      // Catches an oversized head that arrived complete in one feed, which the check above does
      // not see.
      if (at > max_part_head_bytes_) {
        throw MalformedBody("multipart part headers are longer than " +
                            std::to_string(max_part_head_bytes_) + " bytes");
      }
      // Skips the kept line break; the head passed on has no trailing one.
      start_part(at >= 2 ? pending.substr(2, at - 2) : std::string_view());
      offset_ += at + 4;
      state_ = State::Body;
      return true;
    }
    case State::Epilogue:
      offset_ = buffer_.size();
      return false;
  }
  return false;
}

// Reads the header lines, ignoring those without a colon and those with other names, and reports
// the part through callbacks_.begin before any of its data.
void MultipartParser::start_part(std::string_view head_text) {
  PartHead head;
  bool has_disposition = false;
  std::size_t begin = 0;
  while (begin < head_text.size()) {
    std::size_t end = head_text.find("\r\n", begin);
    if (end == std::string_view::npos) end = head_text.size();
    const std::string_view line = head_text.substr(begin, end - begin);
    begin = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      has_disposition = true;
      std::optional<std::string> filename_star;
      for (auto& [key, v] : parameters(value)) {
        if (key == "name") {
          head.name = std::move(v);
        } else if (key == "filename") {
          head.filename = std::move(v);
        } else if (key == "filename*") {
          // charset'language'percent-encoded (RFC 5987); the text is taken as UTF-8.
          const std::size_t quote = v.find('\'', v.find('\'') + 1);
          // "UTF-8''a%20b.txt" gives "a b.txt"; a value without two quotes is decoded whole. '+'
          // stays a plus here.
          filename_star =
              percent_decode(quote == std::string::npos ? v : v.substr(quote + 1), false);
        }
      }
      // Applied after the loop so that filename* wins over filename in whichever order they come.
      if (filename_star) head.filename = std::move(filename_star);
    } else if (name == "content-type") {
      head.content_type = std::string(value);
    }
  }
  if (!has_disposition) throw MalformedBody("multipart part without a Content-Disposition header");
  callbacks_.begin(head);
}

}  // namespace platform::http
