// PostgreSQL's binary COPY format, as COPY ... (FORMAT binary) reads and writes it: a header
// (signature, flags, extension), then one tuple after another (a 16-bit field count, then per
// field a 32-bit length, -1 for NULL, and that many bytes), then a trailer (a field count of -1).
// Every integer is big-endian. Connection::copy_in and copy_out use this; it needs no server.
//
// Thread safety: a CopyParser is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "postgres/connection.h"

namespace platform::postgres {

inline constexpr std::string_view BINARY_COPY_SIGNATURE{"PGCOPY\n\377\r\n\0", 11};

// A big-endian two's complement integer of `size` bytes (at most 8).
std::int64_t read_signed_be(const char* data, std::size_t size);

// Splits a binary COPY stream into rows, whatever the sizes of the chunks it arrives in.
// Malformed data throws PgError.
class CopyParser {
 public:
  // Takes the next chunk; calls `on_row` for every row it completes. A row's views point into
  // the chunks and stay valid only during the call.
  void feed(std::string_view chunk, const std::function<void(const CopyRow&)>& on_row);
  // The trailer has come, with nothing after it.
  bool finished() const { return finished_ && pending_.empty(); }
  std::int64_t rows() const { return rows_; }

 private:
  void parse(std::string_view data, const std::function<void(const CopyRow&)>& on_row);
  void keep(std::string_view data, std::size_t consumed);

  std::string pending_;  // the start of a row (or of the header) whose end has not come yet
  CopyRow row_;
  bool header_done_ = false;
  bool finished_ = false;
  std::int64_t rows_ = 0;
};

}  // namespace platform::postgres
