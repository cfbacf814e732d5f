// An uploaded ZIP archive, read the two ways the service reads one, with the service's default
// ZIP_MAX_* limits: as an Archive (its directory checked and listed, each document read where it
// lies and extracted), and extracted beneath a directory, whose "text/" files are then read as
// ZipOfTexts. Whatever the archive, extraction writes only directories and regular files, and
// only beneath its destination.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "backend/core/errors.h"
#include "backend/ingestion/extraction.h"
#include "backend/ingestion/sources.h"
#include "backend/ingestion/zip_archive.h"
#include "fuzz_input.h"

using namespace verquill::ingestion;
namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "fuzz-zip-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

// The defaults of ZIP_MAX_TOTAL_BYTES, ZIP_MAX_ENTRIES and ZIP_MAX_COMPRESSION_RATIO.
const ZipLimits LIMITS{std::uint64_t{4} << 30, 100000, 200};

const TextExtractor& extractor() {
  static const TextExtractor instance = [] {
    platform::documents::Limits limits;
    limits.max_pages = 20;
    limits.max_text_bytes = std::size_t{1} << 20;
    limits.max_time = std::chrono::seconds(2);
    limits.max_depth = 2;
    limits.ocr = false;
    return TextExtractor(limits, 1000);
  }();
  return instance;
}

void check_confined(const fs::path& destination) {
  const std::string root = fs::weakly_canonical(destination).string() + "/";
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    const auto status = fs::symlink_status(entry.path());
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
      fuzz::broken("extraction wrote something other than a file or a directory");
    }
    if (fs::weakly_canonical(entry.path()).string().rfind(root, 0) != 0) {
      fuzz::broken("extraction wrote outside its destination");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = work_dir() / "upload.zip";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const Archive documents(extractor(), archive, LIMITS);
    for (std::size_t i = 0; i < documents.size(); ++i) {
      if (left_out_of_archive(documents.name(i))) fuzz::broken("a left-out entry was listed");
      try {
        (void)documents.read(i);
      } catch (const verquill::core::TooLarge&) {
      } catch (const std::runtime_error&) {  // an entry that cannot be read
      }
    }
  } catch (const verquill::core::TooLarge&) {
  } catch (const std::runtime_error&) {  // not a ZIP archive
  }

  const fs::path destination = work_dir() / "extracted";
  fs::remove_all(destination);
  fs::create_directory(destination);
  try {
    extract_zip(archive, destination, LIMITS);
    const ZipOfTexts texts(extractor(), destination / "text");
    for (std::size_t i = 0; i < texts.size(); ++i) (void)texts.read(i);
  } catch (const verquill::core::TooLarge&) {
  } catch (const std::runtime_error&) {  // filesystem_error and system_error among them
  }
  check_confined(destination);
  fs::remove_all(destination);
  return 0;
}
