/*
 * Turns the bytes of an HTTP answer into values or an ApiError. A successful body goes through
 * parse_answer, and its JSON then to embeddings_of_answer or chat_content_of_answer, which check
 * the shape step by step before reading it and throw on a mismatch. A failed body goes to
 * error_of_answer, which returns the error for the caller to throw and falls back to an excerpt
 * when the JSON gives no message. Nothing but the constant base64 table is kept between calls, so
 * they need no order.
 */
#include "openai/answers.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "openai/json_depth.h"

namespace platform::openai {
namespace {

using json = nlohmann::json;

constexpr std::size_t BODY_EXCERPT_CHARS = 500;
constexpr std::size_t MIN_SCRUBBED_KEY_LENGTH = 8;

// `text` parsed, or a discarded value when it is not JSON or nests deeper than MAX_JSON_DEPTH.
json parse_bounded(const std::string& text) {
  // The depth is judged on the raw text, before the parser builds a tree from it.
  if (!within_json_depth(text)) return json(json::value_t::discarded);
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The status is fixed at 200 because the functions that use this get parsed JSON or text, not the
// HTTP status.
ApiError invalid_response(const std::string& what) {
  return ApiError(200, "Unexpected answer from OpenAI: " + what, "invalid_response");
}

// Collects 6 bits per character and emits a byte whenever 8 are ready. "AACAPw==" gives the bytes
// 00 00 80 3F, which is the float 1.0; the 4 bits left over from the last character are dropped.
std::vector<float> decode_base64_floats(const std::string& text) {
  static const auto TABLE = [] {
    std::array<signed char, 256> table{};
    // -1 marks characters outside the alphabet, line breaks included, so these are refused rather
    // than skipped.
    table.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
  }();
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const signed char value = TABLE[static_cast<unsigned char>(text[i])];
    if (value < 0) throw invalid_response("an embedding is not valid base64");
    // Old bits shifted out at the top of the 32 are harmless: at most 6 bits are still unread
    // before each shift.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
    }
  }
  // Once padding has begun nothing but "=" may follow, so data after an "=" is refused instead of
  // ignored.
  for (; i < text.size(); ++i) {
    if (text[i] != '=') throw invalid_response("an embedding is not valid base64");
  }
  if (bytes.size() % sizeof(float) != 0) {
    throw invalid_response("an embedding's base64 is not a whole number of float32 values");
  }
  static_assert(std::endian::native == std::endian::little,
                "base64 embeddings are little-endian float32");
  std::vector<float> values(bytes.size() / sizeof(float));
  // Copying the bytes avoids reading floats through a pointer to unsigned char storage, which
  // would break the aliasing rules.
  std::memcpy(values.data(), bytes.data(), bytes.size());
  for (const float value : values) {
    if (!std::isfinite(value)) {
      throw invalid_response("an embedding holds a value that is no finite float32");
    }
  }
  return values;
}

}  // namespace

bool append_within(std::string& body, std::string_view piece, std::size_t max_bytes) {
  // Subtracting from the limit, instead of adding the two sizes, cannot overflow, and the first
  // test keeps the subtraction from wrapping. With a limit of 10 and a body of 8, a piece of 3 is
  // refused since 3 > 2.
  if (body.size() > max_bytes || piece.size() > max_bytes - body.size()) return false;
  body.append(piece);
  return true;
}

json parse_answer(std::string_view path, int status, const std::string& body) {
  // Checked apart from the parse so that too deep an answer gets its own message.
  if (!within_json_depth(body)) {
    throw ApiError(status,
                   "The answer from " + std::string(path) + " nests deeper than " +
                       std::to_string(MAX_JSON_DEPTH) + " levels.",
                   "invalid_response");
  }
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    throw ApiError(status, "The answer from " + std::string(path) + " is not valid JSON.",
                   "invalid_response");
  }
  return parsed;
}

std::vector<std::vector<float>> embeddings_of_answer(const json& reply, std::size_t inputs) {
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array()) {
    throw invalid_response("no \"data\" list in the embeddings answer");
  }
  const json& data = reply["data"];
  if (data.size() != inputs) {
    throw invalid_response("asked for " + std::to_string(inputs) + " embeddings, got " +
                           std::to_string(data.size()));
  }
  std::vector<std::vector<float>> vectors(inputs);
  // Tracks filled places, as items may come in any order and are stored by their index.
  std::vector<bool> seen(inputs, false);
  for (const json& item : data) {
    // Negative and fractional indexes fail is_number_unsigned, so the conversion to size_t below
    // cannot wrap.
    if (!item.is_object() || !item.contains("index") || !item["index"].is_number_unsigned() ||
        !item.contains("embedding")) {
      throw invalid_response("an embeddings item lacks its index or embedding");
    }
    const auto index = item["index"].get<std::size_t>();
    // With exactly `inputs` items, none repeated or out of range, each place in `vectors` is
    // filled.
    if (index >= inputs || seen[index]) {
      throw invalid_response("embedding index " + std::to_string(index) +
                             " is out of range or repeated");
    }
    seen[index] = true;
    const json& embedding = item["embedding"];
    if (embedding.is_string()) {
      vectors[index] = decode_base64_floats(embedding.get<std::string>());
    } else if (embedding.is_array()) {
      vectors[index].reserve(embedding.size());
      for (const json& value : embedding) {
        if (!value.is_number()) throw invalid_response("an embedding holds a non-number");
        const double number = value.get<double>();
        // Written as a negated comparison so that NaN, which compares false, is refused too. The
        // test comes before the cast because a double such as 1e39 does not fit a float.
        if (!(std::abs(number) <= std::numeric_limits<float>::max())) {
          throw invalid_response("an embedding holds a value that is no finite float32");
        }
        vectors[index].push_back(static_cast<float>(number));
      }
    } else {
      throw invalid_response("an embedding is neither a list nor base64");
    }
  }
  for (const auto& vector : vectors) {
    // A width of zero is refused even when all the vectors share it.
    if (vector.empty() || vector.size() != vectors.front().size()) {
      throw invalid_response("the embeddings do not all have the same width");
    }
  }
  return vectors;
}

std::string chat_content_of_answer(const json& reply) {
  if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() ||
      reply["choices"].empty() || !reply["choices"][0].is_object()) {
    throw invalid_response("no choices in the chat completion answer");
  }
  const json& choice = reply["choices"][0];
  if (!choice.contains("message") || !choice["message"].is_object()) {
    throw invalid_response("the chat completion's choice has no message");
  }
  const json& message = choice["message"];
  // A missing content is treated like a null one.
  if (!message.contains("content") || message["content"].is_null()) return {};
  if (!message["content"].is_string()) {
    throw invalid_response("the chat completion's content is not text");
  }
  return message["content"].get<std::string>();
}

ApiError error_of_answer(int status, const std::string& body, const std::string& api_key) {
  const json parsed = parse_bounded(body);
  if (parsed.is_object()) {
    // Renders the type and code, which need not be strings: a numeric code 404 becomes "404" and
    // null becomes "".
    const auto text = [](const json& value) -> std::string {
      if (value.is_string()) return value.get<std::string>();
      if (value.is_null()) return {};
      return value.dump();
    };
    // Without an "error" member the top-level object itself is tried as the error, so {"message":
    // "..."} is understood as well.
    const json* error = parsed.contains("error") ? &parsed["error"] : &parsed;
    if (error->is_object() && error->contains("message") && (*error)["message"].is_string()) {
      return ApiError(status, scrub_key((*error)["message"].get<std::string>(), api_key),
                      text(error->value("type", json())), text(error->value("code", json())));
    }
    if (error->is_string()) return ApiError(status, scrub_key(error->get<std::string>(), api_key));
  }
  std::string excerpt = body.substr(0, BODY_EXCERPT_CHARS);
  if (body.size() > BODY_EXCERPT_CHARS) excerpt += "...";
  return ApiError(status,
                  scrub_key("Error code: " + std::to_string(status) + " - " + excerpt, api_key));
}

std::string scrub_key(std::string text, const std::string& api_key) {
  if (api_key.size() < MIN_SCRUBBED_KEY_LENGTH) return text;
  // The search resumes behind the three asterisks just written, so the replacement is not scanned
  // again.
  for (auto at = text.find(api_key); at != std::string::npos; at = text.find(api_key, at + 3)) {
    text.replace(at, api_key.size(), "***");
  }
  return text;
}

}  // namespace platform::openai
