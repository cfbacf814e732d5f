/*
 * Streams a request body into memory or temporary files as its pieces arrive. A sink is made for
 * one kind of body, takes the pieces through data() and is completed by finish(). For a multipart
 * form the parser calls back into the sink's state: a new part is appended, its bytes go to the
 * last part, and its end closes the file. File bytes are gathered in a buffer before they reach
 * the disk, so a file is complete only after close().
 */
#include "http/upload_sink.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::http::detail {

// ---------------------------------------------------------------------------------------------
// TemporaryFile

TemporaryFile::TemporaryFile(const std::filesystem::path& dir) {
  std::string pattern = (dir / "verquill-upload-XXXXXX").string();
  // mkostemp replaces the X's in `pattern` in place, so the buffer must be writable and holds the
  // real name afterwards.
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot create a temporary file for an upload");
  }
  path_ = pattern;
}

TemporaryFile::~TemporaryFile() {
  // Bytes still gathered are dropped here, not written, since the file is removed next.
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

void TemporaryFile::write(std::string_view bytes) {
  size_ += bytes.size();
  // Keeps `pending_` below WRITE_PIECE (65536). With 60000 bytes gathered, 10000 more would make
  // 70000, so the 60000 are written and the 10000 start the next gathering.
  if (pending_.size() + bytes.size() < WRITE_PIECE) {
    pending_.append(bytes);
    return;
  }
  flush();
  // A piece this large skips the buffer; the flush before it keeps the bytes in order.
  if (bytes.size() >= WRITE_PIECE) {
    write_through(bytes);
  } else {
    pending_.append(bytes);
  }
}

void TemporaryFile::close() {
  if (fd_ < 0) return;
  flush();
  ::close(fd_);
  // Marks the file closed, so that a second close() returns at once and the destructor does not
  // close the descriptor again.
  fd_ = -1;
  // Swapping with an empty string gives the buffer's memory back, which clear() need not do; the
  // file may live on after its upload.
  std::string().swap(pending_);
}

void TemporaryFile::flush() {
  write_through(pending_);
  pending_.clear();
}

void TemporaryFile::write_through(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot store an upload");
    }
    // write() may take fewer bytes than it was given; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------------------------------------
// BodySink

BodySink BodySink::url_encoded() {
  BodySink sink;
  sink.kind_ = Kind::UrlEncoded;
  return sink;
}

BodySink BodySink::multipart(const std::string& boundary, std::filesystem::path upload_dir) {
  BodySink sink;
  sink.kind_ = Kind::Multipart;
  sink.upload_dir_ = std::move(upload_dir);
  sink.state_ = std::make_unique<MultipartState>();
  MultipartState* state = sink.state_.get();
  // The parser calls back into the parts of this sink's state, which stays at one address.
  state->parser = std::make_unique<MultipartParser>(
      boundary, MultipartParser::Callbacks{[state, dir = sink.upload_dir_](const PartHead& head) {
                                             FormPart part;
                                             part.head = head;
                                             if (head.filename)
                                               part.file = std::make_shared<TemporaryFile>(dir);
                                             // Later bytes go to parts.back(), so the part must be
                                             // appended before any arrive; a null `file` marks it
                                             // as text.
                                             state->parts.push_back(std::move(part));
                                           },
                                           [state](std::string_view bytes) {
                                             FormPart& part = state->parts.back();
                                             if (part.file) {
                                               part.file->write(bytes);
                                             } else {
                                               part.text.append(bytes);
                                             }
                                           },
                                           [state] {
                                             if (auto& file = state->parts.back().file)
                                               file->close();
                                           }});
  return sink;
}

void BodySink::data(std::string_view bytes) {
  switch (kind_) {
    case Kind::Discard:
      break;
    case Kind::UrlEncoded:
      text_.append(bytes);
      break;
    case Kind::Multipart:
      state_->parser->feed(bytes);
      break;
  }
}

void BodySink::finish() {
  if (kind_ == Kind::UrlEncoded) fields_ = parse_url_encoded(text_), text_.clear();
  if (kind_ == Kind::Multipart) state_->parser->finish();
}

}  // namespace platform::http::detail
