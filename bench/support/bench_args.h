#pragma once
// What the benchmarks read from their command lines, and the median they print.
//
// Thread safety: pure functions.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// The value after "--name" as a count, or `fallback` when it is not given.
inline std::size_t option(int argc, char** argv, const std::string& name, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == "--" + name) return std::stoul(argv[i + 1]);
  }
  return fallback;
}

// The value after "--name" as text, or `fallback` when it is not given.
inline std::string text_option(int argc, char** argv, const std::string& name,
                               std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == "--" + name) return argv[i + 1];
  }
  return fallback;
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace bench
