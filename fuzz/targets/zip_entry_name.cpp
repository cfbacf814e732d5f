// The confinement of an archive entry's name to the extraction directory, and the names an
// archive's documents leave out: whatever the name, the path stays beneath the directory.
#include <cstdint>
#include <string_view>

#include "backend/ingestion/zip_archive.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path path = verquill::ingestion::confined_entry_path(name);
  if (path.is_absolute() || path.has_root_path()) fuzz::broken("a confined path has a root");
  for (const auto& component : path) {
    const std::string& c = component.native();
    if (c.empty() || c == "." || c == "..") fuzz::broken("a confined path climbs or is empty");
    if (c.find('/') != std::string::npos || c.find('\\') != std::string::npos) {
      fuzz::broken("a confined component holds a separator");
    }
  }
  return 0;
}
