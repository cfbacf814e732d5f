// Request bodies as the server receives them: temporary upload files gather their bytes however
// the body is cut into pieces and go when their last owner lets go; a body sink drops a body,
// keeps URL-encoded fields, or streams a multipart form's file parts to disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "http/upload_sink.h"

namespace {

using platform::http::MalformedBody;
using platform::http::detail::BodySink;
using platform::http::detail::TemporaryFile;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string rather than as an error.
std::string file_content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test an empty directory of its own, removed with its contents afterwards, so that
// files_left() counts just what the test itself left behind.
class HttpUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("verquill-uploads-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Counts the direct entries of the directory without going into subdirectories.
  std::size_t files_left() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                                  std::filesystem::directory_iterator()));
  }

  std::filesystem::path dir_;
};

TEST_F(HttpUploads, TemporaryFileHoldsEveryByteWhateverThePieces) {
  // The cases below are built around this size: one byte under it, exactly on it and past it. For
  // example, 100 pieces of 1500 bytes make 150000 bytes, which crosses a multiple of 65536 twice.
  constexpr std::size_t K64 = 64 * 1024;
  struct Case {
    const char* what;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"empty pieces", {0, 0}},
      {"one small piece", {10}},
      {"a thousand single bytes", std::vector<std::size_t>(1000, 1)},
      {"small pieces past the gathering size", std::vector<std::size_t>(100, 1500)},
      {"just under the gathering size, then one byte", {K64 - 1, 1, 1}},
      {"exactly the gathering size", {K64}},
      {"one piece larger than the gathering size", {K64 * 3 + 7}},
      {"small, large, small", {10, K64 + 1, 10, K64, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected;
    std::filesystem::path path;
    {
      TemporaryFile file(dir_);
      // Copied out because the file object is gone by the time the path is checked again after the
      // block.
      path = file.path();
      EXPECT_EQ(path.parent_path(), dir_);
      EXPECT_EQ(path.filename().string().rfind("verquill-upload-", 0), 0u);
      for (std::size_t n : c.pieces) {
        std::string piece(n, '\0');
        // A byte's value is its offset in the whole file modulo 251. As 251 does not divide 65536,
        // the byte at offset 65536 is 25 and not 0, so a block that was lost, repeated or swapped
        // would show in the comparison.
        for (std::size_t i = 0; i < n; ++i)
          piece[i] = static_cast<char>((expected.size() + i) % 251);
        expected += piece;
        file.write(piece);
      }
      // The size has to count what was written even before close().
      EXPECT_EQ(file.size(), expected.size());
      file.close();
      file.close();  // a second close does nothing
      EXPECT_EQ(file.size(), expected.size());
      EXPECT_EQ(file_content(path), expected);
    }
    // The end of the block destroyed the only owner, and the file has to go with it.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(HttpUploads, TemporaryFileGoesEvenWhenNotClosed) {
  std::filesystem::path path;
  {
    TemporaryFile file(dir_);
    path = file.path();
    file.write("some bytes");
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(HttpUploads, TemporaryFileInAMissingDirectoryIsRefused) {
  EXPECT_THROW(TemporaryFile(dir_ / "no-such-directory"), std::system_error);
}

TEST_F(HttpUploads, DiscardKeepsNothing) {
  BodySink sink = BodySink::discard();
  EXPECT_EQ(sink.kind(), BodySink::Kind::Discard);
  sink.data("a=1&b=2");
  sink.finish();
  EXPECT_TRUE(sink.fields().empty());
  EXPECT_EQ(sink.parts(), nullptr);
  // A default-constructed sink discards too.
  EXPECT_EQ(BodySink().kind(), BodySink::Kind::Discard);
}

TEST_F(HttpUploads, UrlEncodedFieldsOnceFinished) {
  BodySink sink = BodySink::url_encoded();
  EXPECT_EQ(sink.kind(), BodySink::Kind::UrlEncoded);
  // A pair cut between pieces, even inside a percent escape.
  for (const char* piece : {"a=1&na", "me=x%2", "0y&a=2"}) sink.data(piece);
  EXPECT_TRUE(sink.fields().empty());  // parsed when the body ends
  sink.finish();
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The pieces join to a=1&name=x%20y&a=2. The escape is decoded after joining, and the repeated
  // name stays as two pairs in the order sent.
  EXPECT_EQ(sink.fields(), (Pairs{{"a", "1"}, {"name", "x y"}, {"a", "2"}}));
  EXPECT_EQ(sink.parts(), nullptr);
}

TEST_F(HttpUploads, MultipartTextInMemoryFilesOnDisk) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"d.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n" +
      std::string(100000, 'z') + "\r\n--b--\r\n";
  BodySink sink = BodySink::multipart("b", dir_);
  EXPECT_EQ(sink.kind(), BodySink::Kind::Multipart);
  // Pieces of 4096 bytes cut the file's content many times; substr shortens the last piece to what
  // is left.
  for (std::size_t i = 0; i < body.size(); i += 4096) sink.data(body.substr(i, 4096));
  sink.finish();
  ASSERT_NE(sink.parts(), nullptr);
  const auto& parts = *sink.parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].head.name, "note");
  EXPECT_EQ(parts[0].text, "hello");
  EXPECT_EQ(parts[0].file, nullptr);
  EXPECT_EQ(parts[1].head.name, "doc");
  EXPECT_EQ(parts[1].head.filename, "d.txt");
  EXPECT_EQ(parts[1].head.content_type, "text/plain");
  EXPECT_EQ(parts[1].text, "");
  // A part with a filename has its content in a file and an empty text; the part without one is
  // the reverse.
  ASSERT_NE(parts[1].file, nullptr);
  EXPECT_EQ(parts[1].file->size(), 100000u);
  EXPECT_EQ(file_content(parts[1].file->path()), std::string(100000, 'z'));
  EXPECT_EQ(files_left(), 1u);
  // Replacing the sink drops its parts, which held the last owner of the file, so the file is
  // deleted. The reference taken from parts() must not be used after this line.
  sink = BodySink::discard();
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(HttpUploads, MultipartRefusals) {
  EXPECT_THROW(BodySink::multipart("", dir_), MalformedBody);
  EXPECT_THROW(BodySink::multipart(std::string(201, 'b'), dir_), MalformedBody);
  // A body that ends before its closing boundary.
  BodySink sink = BodySink::multipart("b", dir_);
  // The part's headers are complete and its content has begun, so data() accepts the piece; just
  // finish() can tell that the closing boundary is absent.
  sink.data("--b\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"d\"\r\n\r\npart");
  EXPECT_THROW(sink.finish(), MalformedBody);
  // A file part that cannot be stored.
  BodySink nowhere = BodySink::multipart("b", dir_ / "missing");
  // Creating the sink does not touch the directory. The failure comes once the part's headers have
  // ended and its file has to be created, before a byte of content arrives.
  EXPECT_THROW(
      nowhere.data("--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n"),
      std::system_error);
}

}  // namespace
