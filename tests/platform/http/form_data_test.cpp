// Form bodies: percent-decoding, URL-encoded pairs and the streaming multipart parser, which must
// give the same parts however the body is cut into pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

#include "http/form_data.h"

namespace {

using platform::http::MalformedBody;
using platform::http::MultipartParser;
using platform::http::PartHead;

// Collects what MultipartParser reports into Part records, so that whole bodies can be compared
// after being fed in pieces. The head callback opens a record, and the data and end callbacks act
// on the newest one, which makes it essential that a head comes first. finish() has to follow the
// last feed(), since only then is it certain that no closing boundary will come. The remaining
// tests call the URL-decoding and header-parsing functions directly.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
  // Set by the end callback alone, so a part that was opened but never closed can be told apart.
  bool ended = false;
};

// Parses `body` fed in pieces of `piece` bytes.
std::vector<Part> parse(const std::string& boundary, const std::string& body, std::size_t piece) {
  std::vector<Part> parts;
  MultipartParser parser(boundary,
                         {[&](const PartHead& h) {
                            parts.push_back({h.name, h.filename, h.content_type, "", false});
                          },
                          [&](std::string_view b) { parts.back().data.append(b); },
                          [&] { parts.back().ended = true; }});
  // `piece` must be above zero, or the loop would not advance. Each piece is a temporary string
  // that is gone once feed() returns.
  for (std::size_t i = 0; i < body.size(); i += piece) parser.feed(body.substr(i, piece));
  parser.finish();
  return parts;
}

// The boundary's own four dashes follow the two of the delimiter, which is why the delimiter lines
// in the bodies start with six.
const std::string BOUNDARY = "----b0und4ry";

// A body with a text field, a file whose content holds near-boundaries and line breaks, an empty
// part and a file named with RFC 5987 syntax.
std::string sample_body() {
  // One line break is followed by a delimiter lacking its last letter, another by one with a wrong
  // last letter, and a real delimiter has trailing spaces. The binary content is given with its
  // length of 5, because it holds a NUL.
  return "preamble to ignore\r\n"
         "------b0und4ry\r\n"
         "Content-Disposition: form-data; name=\"case_id\"\r\n\r\n"
         "acme\r\n"
         "------b0und4ry  \r\n"
         "content-disposition: form-data; name=\"document\"; filename=\"a \\\"q\\\"; b.txt\"\r\n"
         "Content-Type: text/plain\r\n\r\n"
         "line\r\n------b0und4r\r\n--\r\n\r\n------b0und4X is not a boundary\r\n"
         "------b0und4ry\r\n"
         "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
         "\r\n"
         "------b0und4ry\r\n"
         "Content-Disposition: form-data; name=\"f\"; filename=\"x\"; filename*=UTF-8''%C3%A9t%C3%A9.txt\r\n\r\n"s +
         std::string("\xff\0bin", 5) +
         "\r\n"
         "------b0und4ry--\r\n"
         "epilogue";
}

TEST(MultipartParser, SamePartsWhateverThePieceSize) {
  const std::string body = sample_body();
  // A line break, two dashes and the 12-byte boundary make 16 bytes, so 16 and 17 test a piece of
  // just that length and one byte more. Size 1 splits at each position, and body.size() does not
  // split at all.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                            std::size_t{16}, std::size_t{17}, std::size_t{64}, body.size()}) {
    SCOPED_TRACE("piece size " + std::to_string(piece));
    const auto parts = parse(BOUNDARY, body, piece);
    // Ends the test on a wrong count, as the lines below index four parts.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].name, "case_id");
    EXPECT_FALSE(parts[0].filename);
    EXPECT_EQ(parts[0].data, "acme");
    EXPECT_EQ(parts[1].name, "document");
    // The escaped quotes lose their backslashes, and the semicolon inside the quotes does not end
    // the parameter.
    EXPECT_EQ(parts[1].filename, "a \"q\"; b.txt");
    EXPECT_EQ(parts[1].content_type, "text/plain");
    EXPECT_EQ(parts[1].data, "line\r\n------b0und4r\r\n--\r\n\r\n------b0und4X is not a boundary");
    EXPECT_EQ(parts[2].name, "empty");
    EXPECT_EQ(parts[2].data, "");
    // The extended `filename*` wins over the plain "x" before it, and its %C3%A9 becomes the two
    // UTF-8 bytes of é.
    EXPECT_EQ(parts[3].filename, "\xC3\xA9t\xC3\xA9.txt");
    EXPECT_EQ(parts[3].data, std::string("\xff\0bin", 5));
    for (const auto& p : parts) EXPECT_TRUE(p.ended);
  }
}

TEST(MultipartParser, RefusesBrokenBodies) {
  struct Case {
    const char* what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no closing boundary",
       "------b0und4ry\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx"},
      {"no boundary at all", "just some text"},
      {"part without Content-Disposition",
       "------b0und4ry\r\nContent-Type: text/plain\r\n\r\nx\r\n------b0und4ry--"},
      {"garbage after the boundary", "------b0und4ry junk\r\n"},
      {"part headers over the limit",
       "------b0und4ry\r\nContent-Disposition: form-data; name=\"a\"\r\nX: " +
           std::string(20000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // parse() covers construction, feeding and finish(), so the exception may come from whichever
    // step notices the problem.
    EXPECT_THROW(parse(BOUNDARY, c.body, 5), MalformedBody);
  }
  EXPECT_THROW(MultipartParser("", {}), MalformedBody);
}

TEST(MultipartParser, LargePartIsHandedOnInPiecesNotHeldWhole) {
  // The parser keeps at most a boundary's length of a part's bytes back, whatever the part's size.
  const std::string head =
      "------b0und4ry\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n";
  std::size_t received = 0;
  std::size_t largest_piece = 0;
  MultipartParser parser(BOUNDARY, {[](const PartHead&) {},
                                    [&](std::string_view b) {
                                      received += b.size();
                                      largest_piece = std::max(largest_piece, b.size());
                                    },
                                    [] {}});
  // Fed apart from the content, so that `received` can be compared with whole blocks.
  parser.feed(head);
  const std::string block(65536, 'z');
  for (int i = 0; i < 64; ++i) {
    parser.feed(block);
    // At most 16 bytes may be outstanding: after the first block of 65536, at least 65520 must
    // have been handed on.
    EXPECT_GE(received + BOUNDARY.size() + 4, (i + 1) * block.size());
  }
  parser.feed("\r\n------b0und4ry--\r\n");
  parser.finish();
  EXPECT_EQ(received, 64 * block.size());
  // Bytes held back may be joined to the next block, hence a limit of 65536 + 16 = 65552.
  EXPECT_LE(largest_piece, block.size() + BOUNDARY.size() + 4);
}

TEST(UrlEncoded, PairsInOrderWithRepeatsAndDecoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // `c` without '=' gets an empty value, and `=x` is dropped for its empty name. In the last value
  // %41 gives "A", '+' a space and %2B a plus, while the invalid %zz and the cut-off %4 stay as
  // written.
  EXPECT_EQ(platform::http::parse_url_encoded("a=1&b=&c&a=2&=x&d=%41+%2B%zz%4"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}, {"a", "2"}, {"d", "A +%zz%4"}}));
  EXPECT_EQ(platform::http::parse_url_encoded(""), Pairs{});
  // With false as second argument a '+' stays a plus sign, though %2F is still decoded.
  EXPECT_EQ(platform::http::percent_decode("/a+b%2Fc", false), "/a+b/c");
  EXPECT_EQ(platform::http::percent_decode("%FF%0a", true), "\xff\n");
}

TEST(HeaderParameters, BoundaryAndMediaType) {
  EXPECT_EQ(platform::http::header_parameter("multipart/form-data; boundary=abc", "boundary"),
            "abc");
  // The parameter name matches in any case, and the quotes are removed while the semicolon between
  // them is kept.
  EXPECT_EQ(
      platform::http::header_parameter("multipart/form-data;BOUNDARY=\"a;b\"; x=1", "boundary"),
      "a;b");
  EXPECT_EQ(platform::http::header_parameter("multipart/form-data", "boundary"), std::nullopt);
  EXPECT_EQ(platform::http::media_type(" Multipart/Form-Data ; boundary=x"), "multipart/form-data");
}

}  // namespace
