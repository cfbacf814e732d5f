#include "postgres/copy_binary.h"

#include <cstring>

namespace platform::postgres {
namespace {

std::uint64_t read_be(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

std::int64_t read_signed_be(const char* data, std::size_t size) {
  const std::uint64_t v = read_be(data, size);
  const int unused = 64 - static_cast<int>(8 * size);
  return unused == 0 ? static_cast<std::int64_t>(v)
                     : static_cast<std::int64_t>(v << unused) >> unused;
}

void CopyParser::feed(std::string_view chunk, const std::function<void(const CopyRow&)>& on_row) {
  if (pending_.empty()) {
    parse(chunk, on_row);  // the usual case, one whole row per chunk: nothing is copied
  } else {
    pending_.append(chunk);
    parse(pending_, on_row);
  }
}

void CopyParser::parse(std::string_view data, const std::function<void(const CopyRow&)>& on_row) {
  std::size_t at = 0;
  if (!header_done_) {
    const std::size_t fixed = BINARY_COPY_SIGNATURE.size() + 8;  // signature, flags, extension
    if (data.size() < fixed) return keep(data, at);
    if (data.substr(0, BINARY_COPY_SIGNATURE.size()) != BINARY_COPY_SIGNATURE) {
      throw PgError("COPY data is not in binary format");
    }
    const auto extension =
        static_cast<std::size_t>(read_be(data.data() + BINARY_COPY_SIGNATURE.size() + 4, 4));
    if (data.size() - fixed < extension) return keep(data, at);
    at = fixed + extension;
    header_done_ = true;
  }
  while (at < data.size()) {
    if (finished_) throw PgError("COPY data after its trailer");
    if (data.size() - at < 2) break;
    const std::int64_t fields = read_signed_be(data.data() + at, 2);
    if (fields == -1) {
      finished_ = true;
      at += 2;
      continue;
    }
    if (fields < 0) throw PgError("malformed COPY data: a row of " + std::to_string(fields));
    std::size_t p = at + 2;
    row_.fields_.clear();
    row_.nulls_.clear();
    bool complete = true;
    for (std::int64_t f = 0; f < fields && complete; ++f) {
      if (data.size() - p < 4) {
        complete = false;
        break;
      }
      const std::int64_t length = read_signed_be(data.data() + p, 4);
      p += 4;
      if (length < -1)
        throw PgError("malformed COPY data: a field of length " + std::to_string(length));
      if (length == -1) {
        row_.fields_.emplace_back();
        row_.nulls_.push_back(true);
        continue;
      }
      if (data.size() - p < static_cast<std::size_t>(length)) {
        complete = false;
        break;
      }
      row_.fields_.emplace_back(data.data() + p, static_cast<std::size_t>(length));
      row_.nulls_.push_back(false);
      p += static_cast<std::size_t>(length);
    }
    if (!complete) break;
    at = p;
    ++rows_;
    on_row(row_);
  }
  keep(data, at);
}

void CopyParser::keep(std::string_view data, std::size_t consumed) {
  if (data.data() == pending_.data()) {
    pending_.erase(0, consumed);
  } else {
    pending_.assign(data.substr(consumed));
  }
}

}  // namespace platform::postgres
