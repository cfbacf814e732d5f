// Where a request body goes as it is read: dropped, kept as URL-encoded text, or parsed as a
// multipart form whose file parts are streamed to temporary files, each removed when its last
// owner lets go.
//
// Thread safety: a TemporaryFile or a BodySink belongs to one request at a time and must not be
// used from two threads at once; a TemporaryFile may be released from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/form_data.h"

namespace platform::http::detail {

// A temporary file that receives one uploaded part; removed when the last owner lets go. Bytes
// are gathered into writes of WRITE_PIECE, since a body arrives in pieces as small as a packet.
class TemporaryFile {
 public:
  // Creates the file in `dir`; throws std::system_error when it cannot.
  explicit TemporaryFile(const std::filesystem::path& dir);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Throws std::system_error when a write fails.
  void write(std::string_view bytes);
  // Writes what is gathered and closes the file; throws when a write fails.
  void close();
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  static constexpr std::size_t WRITE_PIECE = 64 * 1024;

  void flush();
  void write_through(std::string_view bytes);

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  std::string pending_;
};

// One part of a multipart body: a text field held in memory, or a file part on disk.
struct FormPart {
  PartHead head;
  std::string text;
  std::shared_ptr<TemporaryFile> file;
};

// Where a request body goes as it is read: dropped, kept as URL-encoded text, or parsed as a
// multipart form whose file parts are streamed to temporary files.
class BodySink {
 public:
  enum class Kind { Discard, UrlEncoded, Multipart };

  BodySink() = default;
  static BodySink discard() { return BodySink(); }
  static BodySink url_encoded();
  // Throws MalformedBody for a boundary that MultipartParser refuses (missing or too long).
  static BodySink multipart(const std::string& boundary, std::filesystem::path upload_dir);

  Kind kind() const { return kind_; }

  // The next bytes of the body. Throws MalformedBody when a multipart body breaks its format,
  // std::system_error when a file part cannot be stored.
  void data(std::string_view bytes);
  // The body has ended: URL-encoded text is parsed into fields; a multipart body must have seen
  // its closing boundary (MalformedBody otherwise).
  void finish();

  // The fields of a URL-encoded body, in order, once finished.
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  // The parts of a multipart body, in order; nullptr for other kinds.
  std::vector<FormPart>* parts() { return state_ ? &state_->parts : nullptr; }

 private:
  struct MultipartState {
    std::unique_ptr<MultipartParser> parser;
    std::vector<FormPart> parts;
  };
  Kind kind_ = Kind::Discard;
  std::string text_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::filesystem::path upload_dir_;
  std::unique_ptr<MultipartState> state_;
};

}  // namespace platform::http::detail
