// PostgreSQL's binary COPY format, as COPY ... (FORMAT binary) reads and writes it: a header
// (signature, flags, extension), then one tuple after another (a 16-bit field count, then per
// field a 32-bit length, -1 for NULL, and that many bytes), then a trailer (a field count of -1).
// Every integer is big-endian. CopyWriter writes rows for Connection::copy_in, CopyRow shows
// them to the callback of Connection::copy_out, and CopyParser (which needs no server) cuts the
// incoming stream into rows.
//
// Thread safety: like the connection they come from, a CopyWriter, CopyRow or CopyParser is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "postgres/connection.h"

namespace platform::postgres {

// Writes the tuples of a binary COPY ... FROM STDIN (see Connection::copy_in). Every row
// declares its number of fields and then gives exactly that many values, in column order; each
// value must match its column's type exactly (an int8 column takes add_int64, a text column
// add_text, a bytea column add_bytes). Rows are sent in chunks as they fill; a server that does
// not take a chunk within the connection's statement timeout makes the call that sends it throw
// PgError with connection_lost().
class CopyWriter {
 public:
  CopyWriter(const CopyWriter&) = delete;
  CopyWriter& operator=(const CopyWriter&) = delete;

  void begin_row(int fields);
  void add_int64(std::int64_t value);
  void add_text(std::string_view text);
  void add_bytes(std::span<const std::byte> data);
  void add_null();

 private:
  friend class Connection;
  explicit CopyWriter(Connection& conn);
  void field_header(std::int32_t length);
  void flush_if_full();
  void flush();   // hands the buffer to the connection, within its statement timeout
  void finish();  // writes the trailer and sends what is buffered

  Connection& conn_;
  std::string buffer_;
  int pending_fields_ = 0;
};

// One tuple of a binary COPY ... TO STDOUT (see Connection::copy_out). Its views are valid only
// during the callback it is passed to.
class CopyRow {
 public:
  int size() const { return static_cast<int>(fields_.size()); }
  bool is_null(int field) const;
  std::int64_t get_int64(int field) const;  // an int2, int4 or int8 field
  std::string_view get_text(int field) const;
  std::span<const std::byte> get_bytes(int field) const;

 private:
  friend class CopyParser;
  const std::string_view& at(int field) const;
  std::vector<std::string_view> fields_;
  std::vector<bool> nulls_;
};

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
