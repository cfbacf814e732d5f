/*
 * Feeds CopyParser binary COPY streams assembled byte by byte and compares the rows that come out
 * with known text. Stream builds the input, and parse_in_chunks cuts it into pieces, passes them
 * in order to one parser and renders each row as a string. The tests vary the piece size, cut the
 * stream at every length and supply broken headers, counts and lengths. The last one checks
 * read_signed_be by itself.
 */
#include "postgres/copy_binary.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace platform::postgres {
namespace {

// A binary COPY stream written by hand, field by field, independently of CopyWriter.
class Stream {
 public:
  // The header is the signature, a 32-bit flags word of zero, and the length of the extension
  // followed by its bytes, which a reader has to skip.
  explicit Stream(std::string_view header_extension = {}) {
    bytes_.append(BINARY_COPY_SIGNATURE);
    u32(0);
    u32(static_cast<std::uint32_t>(header_extension.size()));
    bytes_.append(header_extension);
  }
  Stream& row(const std::vector<std::optional<std::string>>& fields) {
    u16(static_cast<std::uint16_t>(fields.size()));
    for (const auto& field : fields) {
      if (!field) {
        // A length of -1 marks NULL and no bytes follow. An empty string has length 0 instead, so
        // the two stay distinct.
        u32(0xFFFFFFFF);
      } else {
        u32(static_cast<std::uint32_t>(field->size()));
        bytes_.append(*field);
      }
    }
    return *this;
  }
  Stream& raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }
  Stream& trailer() {
    // A field count of -1 in place of a row ends the stream.
    u16(0xFFFF);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  // Writes the high byte first by shifting, so the result does not depend on the host's byte
  // order: 3 becomes 00 03.
  void u16(std::uint16_t v) {
    bytes_.push_back(static_cast<char>(v >> 8));
    bytes_.push_back(static_cast<char>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  std::string bytes_;
};

// Rows as text: fields joined by '|', NULL as "<null>".
std::vector<std::string> parse_in_chunks(const std::string& stream, std::size_t chunk,
                                         CopyParser& parser) {
  std::vector<std::string> rows;
  // The last piece may be shorter, since substr stops at the end of the stream.
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    parser.feed(std::string_view(stream).substr(at, chunk), [&](const CopyRow& row) {
      std::string text;
      for (int f = 0; f < row.size(); ++f) {
        if (f > 0) text += '|';
        text += row.is_null(f) ? std::string("<null>") : std::string(row.get_text(f));
      }
      rows.push_back(text);
    });
  }
  return rows;
}

TEST(CopyParser, RowsComeOutTheSameWhateverTheChunkSizes) {
  // The explicit length is needed: without it the string would end at the first zero byte and be
  // empty.
  const std::string eight{"\0\0\0\0\0\0\0\x2a", 8};
  const std::string stream = Stream("ext")
                                 .row({eight, std::string("abc"), std::nullopt})
                                 .row({std::string(), std::string("\0\xff|", 3)})
                                 .row({})
                                 .row({std::string(1000, 'x')})
                                 .trailer()
                                 .bytes();
  const std::vector<std::string> expected = {
      std::string(eight) + "|abc|<null>", std::string("|\0\xff|", 4), "", std::string(1000, 'x')};
  // Chunk size 1 splits every count, length and field; the largest passes the whole stream at
  // once.
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    CopyParser parser;
    EXPECT_EQ(parse_in_chunks(stream, chunk, parser), expected);
    EXPECT_TRUE(parser.finished());
    EXPECT_EQ(parser.rows(), 4);
  }
}

TEST(CopyParser, AStreamCutShortIsNotFinished) {
  const std::string stream = Stream().row({std::string("abc")}).trailer().bytes();
  // The longest cut lacks just the last byte of the trailer, and even that must not count as
  // finished.
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    CopyParser parser;
    parse_in_chunks(stream.substr(0, cut), 5, parser);
    EXPECT_FALSE(parser.finished()) << cut;
  }
}

TEST(CopyParser, MalformedStreamsThrow) {
  const std::string cases[] = {
      "PGCOPY\nXXXX" + std::string(8, '\0'),  // wrong signature
      Stream().trailer().row({std::string("late")}).bytes(),
      Stream().raw(std::string("\0\x01\xff\xff\xff\xfe", 6)).bytes(),  // field length -2
      Stream().raw(std::string("\xff\xfe", 2)).bytes(),                // row of -2 fields
  };
  for (const std::string& stream : cases) {
    CopyParser parser;
    EXPECT_THROW(parse_in_chunks(stream, stream.size(), parser), PgError);
  }
}

TEST(CopyParser, ReadsBigEndianSignedIntegers) {
  struct Case {
    std::string bytes;
    std::int64_t value;
  };
  const Case cases[] = {
      {std::string("\x00\x07", 2), 7},
      {std::string("\xff\xfe", 2), -2},
      {std::string("\x7f\xff\xff\xff", 4), 2147483647},
      {std::string("\x80\x00\x00\x00", 4), -2147483648LL},
      {std::string("\x80\0\0\0\0\0\0\0", 8), std::numeric_limits<std::int64_t>::min()},
      {std::string("\0\0\0\x01\0\0\0\0", 8), 4294967296LL},
  };
  // The width comes from the size, and the top bit of the first byte is the sign: ff fe is 65534 -
  // 65536 = -2. The last case, 2^32, would read as 0 if only the low 32 bits were kept.
  for (const Case& c : cases) {
    EXPECT_EQ(read_signed_be(c.bytes.data(), c.bytes.size()), c.value);
  }
}

}  // namespace
}  // namespace platform::postgres
