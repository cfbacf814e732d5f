// Throughput of the recursive character text splitter, and a dump of its chunks.
//
//   split_bench PATH [--rounds 5] [--min-seconds 2] [--warmup-seconds 1]
//               [--chunk-size 1200] [--chunk-overlap 150]
//   split_bench PATH --dump OUT.jsonl        (OUT "-" = standard output)
//
// PATH is a .txt file or a folder (every *.txt below it, sorted by relative path). Files are
// read into memory first; only split_text() is timed. MB = 10^6 bytes of UTF-8 input.
// The dump holds one JSON object per chunk and line:
//   {"file": relative path, "i": index, "len_cp": n, "len_bytes": n, "text": chunk}

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "text_splitter/recursive_splitter.h"
#include "text_splitter/utf8.h"

namespace fs = std::filesystem;
using platform::text::RecursiveCharacterTextSplitter;

namespace {

// Defaults apply to every flag left out. An empty dump selects the timing run; any other value
// writes chunks instead and skips the timing.
struct Options {
  std::string path;
  std::string dump;
  int rounds = 5;
  double min_seconds = 2.0;
  double warmup_seconds = 1.0;
  std::size_t chunk_size = 1200;
  std::size_t chunk_overlap = 150;
};

// One input held in memory. The name is the path relative to the root with forward slashes, or
// just the file name when PATH is a single file.
struct Document {
  std::string name;
  std::string text;
};

// Prints to standard error and exits with 2, also for --help, which passes an empty message to
// leave out the error line. Since it never returns, callers need no fallback value after it.
[[noreturn]] void usage(const std::string& message) {
  if (!message.empty()) std::cerr << "error: " << message << '\n';
  std::cerr << "usage: split_bench PATH [--rounds N] [--min-seconds S] [--warmup-seconds S]\n"
               "                   [--chunk-size N] [--chunk-overlap N] [--dump OUT.jsonl|-]\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the flag and moves i onto it, so the loop's own ++i then steps past
    // both. With "--rounds 3" at i = 1, i becomes 2 here and 3 for the next pass.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--rounds") {
        o.rounds = std::stoi(value());
      } else if (arg == "--min-seconds") {
        o.min_seconds = std::stod(value());
      } else if (arg == "--warmup-seconds") {
        o.warmup_seconds = std::stod(value());
      } else if (arg == "--chunk-size") {
        o.chunk_size = std::stoul(value());
      } else if (arg == "--chunk-overlap") {
        o.chunk_overlap = std::stoul(value());
      } else if (arg == "--dump") {
        o.dump = value();
      } else if (arg == "-h" || arg == "--help") {
        usage("");
      } else if (arg.starts_with("--")) {
        usage("unknown option " + arg);
      } else if (o.path.empty()) {
        o.path = arg;
      } else {
        usage("unexpected argument " + arg);
      }
    } catch (const std::logic_error&) {
      // std::stoi, std::stod and std::stoul throw invalid_argument or out_of_range, both of which
      // derive from logic_error, so text without a number and numbers too large end here.
      usage("bad value for " + arg);
    }
  }
  if (o.path.empty()) usage("PATH is required");
  return o;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A single file is taken whatever its extension; in a folder only names ending in exactly ".txt"
// count. A missing path is not a regular file, so it reaches the directory iterator, which throws.
std::vector<Document> load_documents(const fs::path& root) {
  std::vector<Document> docs;
  if (fs::is_regular_file(root)) {
    docs.push_back({root.filename().string(), read_file(root)});
    return docs;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().extension() == ".txt") {
      // The text stays empty until the list is sorted.
      docs.push_back({fs::relative(entry.path(), root).generic_string(), {}});
    }
  }
  // Directory iteration has no specified order; sorting by name gives dumps and timed rounds the
  // same file order each time.
  std::sort(docs.begin(), docs.end(),
            [](const Document& a, const Document& b) { return a.name < b.name; });
  for (Document& d : docs) d.text = read_file(root / d.name);
  return docs;
}

// Chunk indices restart at 0 for each document, so a record is identified by file and index
// together.
void write_dump(const RecursiveCharacterTextSplitter& splitter, const std::vector<Document>& docs,
                std::ostream& out) {
  for (const Document& d : docs) {
    const std::vector<std::string> chunks = splitter.split_text(d.text);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      nlohmann::ordered_json record;
      record["file"] = d.name;
      record["i"] = i;
      record["len_cp"] = platform::text::count_code_points(chunks[i]);
      record["len_bytes"] = chunks[i].size();
      record["text"] = chunks[i];
      // An indent of -1 keeps the record on one line, with newlines inside the text escaped.
      // Invalid UTF-8 is replaced rather than throwing, so the dumped text can then differ from
      // len_bytes, which is taken from the original chunk.
      out << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
  }
}

// The unit of work for warm-up and timing. Each document's chunks are freed before the next one is
// split, so a round's time includes allocating and releasing them.
std::size_t split_all(const RecursiveCharacterTextSplitter& splitter,
                      const std::vector<Document>& docs) {
  std::size_t chunks = 0;
  for (const Document& d : docs) chunks += splitter.split_text(d.text).size();
  return chunks;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's list in its order. For an even count the two middle
// values are averaged: 1, 2, 3, 10 gives m = 2 and (2 + 3) / 2 = 2.5.
double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  const std::size_t m = xs.size() / 2;
  return xs.size() % 2 ? xs[m] : (xs[m - 1] + xs[m]) / 2;
}

int run(const Options& o) {
  const std::vector<Document> docs = load_documents(o.path);
  if (docs.empty()) usage("no .txt files under " + o.path);
  // Counted before any timing starts; the bytes later become the MB/s figures, while the code
  // points are only reported.
  std::size_t total_bytes = 0;
  std::size_t total_cp = 0;
  for (const Document& d : docs) {
    total_bytes += d.text.size();
    total_cp += platform::text::count_code_points(d.text);
  }
  const RecursiveCharacterTextSplitter splitter(o.chunk_size, o.chunk_overlap);
  // In dump mode the dump may go to standard output, so the header goes to standard error.
  std::ostream& info = o.dump.empty() ? std::cout : std::cerr;
  info << "splitter: verquill RecursiveCharacterTextSplitter (C++), length=code points\n"
       << "config:   chunk_size=" << o.chunk_size << " chunk_overlap=" << o.chunk_overlap
       << " separators=[\"\\n\\n\",\"\\n\",\" \",\"\"]\n"
       << "input:    " << docs.size() << " files, " << total_bytes / 1e6 << " MB UTF-8, "
       << total_cp << " code points\n";

  if (!o.dump.empty()) {
    if (o.dump == "-") {
      write_dump(splitter, docs, std::cout);
    } else {
      std::ofstream out(o.dump, std::ios::binary);
      if (!out) throw std::runtime_error("cannot write " + o.dump);
      write_dump(splitter, docs, out);
    }
    // Goes to standard error as well, so that with "-" standard output holds nothing but JSON
    // lines.
    std::cerr << "dumped to " << o.dump << '\n';
    return 0;
  }

  auto start = std::chrono::steady_clock::now();
  int warm_rounds = 0;
  // The body runs before the time check, so even --warmup-seconds 0 splits everything once before
  // measuring.
  do {
    split_all(splitter, docs);
    ++warm_rounds;
  } while (seconds_since(start) < o.warmup_seconds);

  std::vector<double> secs;
  std::size_t chunks_per_round = 0;
  start = std::chrono::steady_clock::now();
  // Both limits must be met. With 5 rounds and 2 seconds, rounds of 1 s stop after 5, while rounds
  // of 0.1 s go on to about 20. A round under way is always finished.
  while (secs.size() < static_cast<std::size_t>(o.rounds) || seconds_since(start) < o.min_seconds) {
    const auto t = std::chrono::steady_clock::now();
    chunks_per_round = split_all(splitter, docs);
    secs.push_back(seconds_since(t));
  }
  // The median resists a few slow rounds; the minimum shows the least disturbed one.
  const double med = median(secs);
  const double best = *std::min_element(secs.begin(), secs.end());
  std::printf("warm-up:  %d round(s)\n", warm_rounds);
  std::printf("chunks:   %zu per round\n", chunks_per_round);
  std::printf("rounds:   %zu, seconds per round: median %.4f, min %.4f\n", secs.size(), med, best);
  // Rates divide one round's work by its time: 10 MB with a median of 0.5 s prints 20 MB/s.
  std::printf("RESULT median: %.2f MB/s, %.0f chunks/s   best: %.2f MB/s, %.0f chunks/s\n",
              total_bytes / 1e6 / med, chunks_per_round / med, total_bytes / 1e6 / best,
              chunks_per_round / best);
  return 0;
}

}  // namespace

// Exceptions from loading, splitting or dumping exit with 1, which tells them apart from usage
// errors, where usage() has already ended the process with 2.
int main(int argc, char** argv) {
  try {
    return run(parse_options(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
}
