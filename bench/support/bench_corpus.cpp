/*
 * Builds benchmark inputs in memory: pseudo-random prose whose content follows from the
 * generator's state and the requested size, and ZIP archives returned as byte strings. Archive
 * errors that are checked surface as std::runtime_error.
 */
#include "bench_corpus.h"

#include <zip.h>

#include <cstdio>
#include <stdexcept>

namespace bench {

std::string make_text(std::mt19937_64& rng, std::size_t bytes) {
  static const std::vector<std::string> words = {
      "contract",  "witness", "deposition", "exhibit", "counsel",  "plaintiff", "defendant",
      "agreement", "invoice", "meeting",    "email",   "schedule", "payment",   "clause",
      "breach",    "damages", "settlement", "memo",    "report",   "signature", "the",
      "of",        "and",     "to",         "in"};
  std::string text;
  // The last word can overshoot by at most 15 bytes (10 letters, 3 digits and a 3-byte ending,
  // added at bytes - 1), so the 32 spare bytes avoid a reallocation.
  text.reserve(bytes + 32);
  std::size_t sentence = 0;
  while (text.size() < bytes) {
    text += words[rng() % words.size()];
    text += std::to_string(rng() % 1000);
    if (++sentence % 12 == 0) {
      text += rng() % 6 == 0 ? ".\n\n" : ". ";
    } else {
      text += ' ';
    }
  }
  return text;
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files,
                   const std::vector<std::string>& directories) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error(zip_error_strerror(&error));
  // zip_close gives up the archive's reference to the buffer; this extra one keeps the finished
  // bytes readable until zip_source_free.
  zip_source_keep(buffer);
  for (const auto& directory : directories)
    zip_dir_add(archive, directory.c_str(), ZIP_FL_ENC_UTF_8);
  for (const auto& [name, content] : files) {
    // The source refers to content without copying it, and the data is read at zip_close, so the
    // strings must live until then.
    zip_source_t* src = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (zip_file_add(archive, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      throw std::runtime_error(zip_strerror(archive));
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("cannot write the archive");
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

}  // namespace bench
