#pragma once
// Generated inputs for the benchmarks: case-like texts and ZIP archives of them.
//
// Thread safety: the functions share no state; a generator is used by one thread at a time.
#include <cstddef>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// About `bytes` of case-like prose (words with numbers, sentences, now and then a paragraph
// break), drawn from `rng`.
std::string make_text(std::mt19937_64& rng, std::size_t bytes);

// A ZIP archive (deflated entries, UTF-8 names) of the `directories`, then the `files` as
// (name, content) pairs, in order.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files,
                   const std::vector<std::string>& directories = {});

}  // namespace bench
