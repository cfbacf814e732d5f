/*
 * Encodes rows into a binary COPY stream and decodes such a stream back into rows. On the way out,
 * begin_row opens a row, the add_ calls append a length and a value to one buffer, and finish
 * closes the stream; pending_fields_ holds how many values are still owed, so calls out of order
 * throw. On the way in, feed hands parse either the new chunk alone or the chunk joined to earlier
 * leftovers, parse passes complete rows to the callback, and keep stores the unfinished rest.
 */
#include "postgres/copy_binary.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace platform::postgres {
namespace {

// What the writer gathers before handing it to libpq.
constexpr std::size_t COPY_CHUNK = 256 * 1024;
// The server takes no value over 1 GB.
constexpr std::size_t MAX_FIELD = std::size_t{1} << 30;

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::uint64_t read_be(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

// Shifts the value up to bit 63 and back down, so that its top bit spreads as the sign. Bytes FF
// FF give v = 0xFFFF and unused = 48, and the two shifts turn that into -1. The size must be at
// least 1, since a shift by 64 bits is undefined.
std::int64_t read_signed_be(const char* data, std::size_t size) {
  const std::uint64_t v = read_be(data, size);
  const int unused = 64 - static_cast<int>(8 * size);
  return unused == 0 ? static_cast<std::int64_t>(v)
                     : static_cast<std::int64_t>(v << unused) >> unused;
}

CopyWriter::CopyWriter(Connection& conn) : conn_(conn) {
  // The room above COPY_CHUNK lets small values run past the limit before the next flush without a
  // reallocation.
  buffer_.reserve(COPY_CHUNK + 64 * 1024);
  buffer_.append(BINARY_COPY_SIGNATURE);
  put_u32(buffer_, 0);  // flags
  put_u32(buffer_, 0);  // header extension length
}

void CopyWriter::begin_row(int fields) {
  if (pending_fields_ != 0) {
    throw std::logic_error("COPY row started while " + std::to_string(pending_fields_) +
                           " fields of the previous one are missing");
  }
  // The count is read back as a signed 16-bit number: a larger one would turn negative, and -1
  // would end the stream.
  if (fields <= 0 || fields > std::numeric_limits<std::int16_t>::max()) {
    throw std::invalid_argument("a COPY row has 1 to 32767 fields");
  }
  flush_if_full();
  put_u16(buffer_, static_cast<std::uint16_t>(fields));
  pending_fields_ = fields;
}

// Counts the value off before writing its length, so one value too many throws with the buffer
// unchanged.
void CopyWriter::field_header(std::int32_t length) {
  if (pending_fields_ == 0) throw std::logic_error("COPY field given outside a row");
  --pending_fields_;
  put_u32(buffer_, static_cast<std::uint32_t>(length));
}

void CopyWriter::add_int64(std::int64_t value) {
  field_header(8);
  put_u64(buffer_, static_cast<std::uint64_t>(value));
}

void CopyWriter::add_text(std::string_view text) {
  if (text.size() > MAX_FIELD) {
    throw PgError("COPY field too large (" + std::to_string(text.size()) + " bytes)");
  }
  // The size check above keeps this cast in range, as 1 << 30 is below the int32 maximum.
  field_header(static_cast<std::int32_t>(text.size()));
  // This may send the row's start and this field's length ahead of its bytes, since chunks need
  // not end where rows do. A text longer than COPY_CHUNK is still appended whole and leaves with a
  // later flush.
  if (buffer_.size() + text.size() > COPY_CHUNK) flush();
  buffer_.append(text);
}

void CopyWriter::add_bytes(std::span<const std::byte> data) {
  add_text(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

void CopyWriter::add_null() {
  field_header(-1);
}

void CopyWriter::flush_if_full() {
  if (buffer_.size() >= COPY_CHUNK) flush();
}

void CopyWriter::flush() {
  if (buffer_.empty()) return;
  conn_.put_copy_data(buffer_);
  buffer_.clear();
}

// With no rows written, this still sends the constructor's header followed by the trailer.
void CopyWriter::finish() {
  if (pending_fields_ != 0) {
    throw std::logic_error("COPY ended with " + std::to_string(pending_fields_) +
                           " fields of the last row missing");
  }
  put_u16(buffer_, 0xFFFF);  // trailer: a field count of -1
  flush();
}

const std::string_view& CopyRow::at(int field) const {
  if (field < 0 || field >= size()) {
    throw PgError("no field " + std::to_string(field) + " in a COPY row of " +
                  std::to_string(size()));
  }
  // NULL is stored as an empty view, so without this check a getter would pass it off as an empty
  // value.
  if (nulls_[field]) throw PgError("COPY field " + std::to_string(field) + " is NULL");
  return fields_[field];
}

bool CopyRow::is_null(int field) const {
  if (field < 0 || field >= size()) throw PgError("no field " + std::to_string(field));
  return nulls_[field];
}

std::int64_t CopyRow::get_int64(int field) const {
  const std::string_view v = at(field);
  if (v.size() != 2 && v.size() != 4 && v.size() != 8) {
    throw PgError("COPY field " + std::to_string(field) + " is not an integer");
  }
  return read_signed_be(v.data(), v.size());
}

std::string_view CopyRow::get_text(int field) const {
  return at(field);
}

std::span<const std::byte> CopyRow::get_bytes(int field) const {
  const std::string_view v = at(field);
  return {reinterpret_cast<const std::byte*>(v.data()), v.size()};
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
    // The header is consumed all at once: until its last byte is here, everything is kept and read
    // again from the start.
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
    // p runs ahead through the row while at stays at its start, so a row cut short is kept whole
    // and parsed again later. A row of one int8 takes 2 + 4 + 8 = 14 bytes; with only 10 here, at
    // does not move.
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
        // The placeholder view keeps fields_ and nulls_ at the same length, so one index serves
        // both.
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
  // Equal pointers mean that data is a view of pending_ itself, so the consumed front is erased in
  // place; otherwise the rest of the caller's chunk is copied before it goes away.
  if (data.data() == pending_.data()) {
    pending_.erase(0, consumed);
  } else {
    pending_.assign(data.substr(consumed));
  }
}

}  // namespace platform::postgres
