// Cost of checking a cited answer, and normalisation throughput.
//
//   citations_bench [--citations 10] [--chunk 1000] [--overlap 150] [--rounds 2000]
//                   [--normalise-mb 16]
//
// A generated lease-like document (sentences with typographic quotes and dashes, lines broken
// with hyphens, pages separated by form feeds) is cut into chunks of --chunk code points
// overlapping by --overlap; each passage sent gets the window of its chunk and the next one.
// The reply cites --citations passages, one quote each (exact, in other white space, in other
// case, with ASCII quotes and dashes, across the next chunk, and every fifth one made up), in an
// answer of one sentence per citation. Timed per answer: parse_reply + verify_all + sentences,
// median and 90th percentile over --rounds answers, against the 1 ms goal. The same again with
// the text in Cyrillic letters (every letter outside ASCII). Then normalise() over
// --normalise-mb MB of each text (MB = 10^6 bytes of UTF-8 input), cut into windows as
// verification reads them, and as one text (whose figure is mostly the first touch of the
// output's fresh memory: about 16 bytes a byte of input). Last, the reply fed to an AnswerStream
// in deltas of 4 bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "backend/advisors/retrieval/citations.h"
#include "bench_args.h"

namespace {

using namespace verquill::advisors::retrieval::citations;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> split_code_points(const std::string& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string join(const std::vector<std::string>& cps, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end && i < cps.size(); ++i) out += cps[i];
  return out;
}

// Lease-like prose of about `code_points` characters.
std::string make_document(std::mt19937_64& rng, std::size_t code_points) {
  static const std::vector<std::string> words = {
      "lessee",  "lessor",    "shall",     "pay",       "the",       "rent",    "deposit",
      "notice",  "premises",  "within",    "thirty",    "days",      "of",      "receipt",
      "any",     "breach",    "agreement", "terminate", "written",   "consent", "repairs",
      "damages", "insurance", "schedule",  "clause",    "hereunder", "party",   "parties",
      "and",     "to",        "in",        "by",        "for",       "such",    "provided"};
  std::string text;
  std::size_t line = 0, page = 0, sentence_words = 0;
  bool start = true;
  std::size_t n = 0;
  while (n < code_points) {
    std::string w = words[rng() % words.size()];
    if (start) w[0] = static_cast<char>(w[0] - 32);
    start = false;
    switch (rng() % 40) {
      case 0:
        w = "\u201c" + w + "\u201d";
        break;
      case 1:
        w += "\u2019s";
        break;
      case 2:
        w = "\u2014 " + w;
        break;
      default:
        break;
    }
    if (line + w.size() > 72 && w.size() > 6 && rng() % 3 == 0) {  // hyphenated at the line end
      w = w.substr(0, 3) + "-\n" + w.substr(3);
      line = w.size() - 5;
    } else if (line + w.size() > 72) {
      text += '\n';
      line = 0;
    } else if (!text.empty()) {
      text += ' ';
    }
    text += w;
    line += w.size() + 1;
    n += w.size() + 1;
    if (++sentence_words >= 8 + rng() % 12) {
      text += '.';
      sentence_words = 0;
      start = true;
    }
    if (n / 3000 > page) {
      ++page;
      text += ".\f";
      line = 0;
      sentence_words = 0;
      start = true;
    }
  }
  return text;
}

// The same text in Cyrillic letters (upper case kept).
std::string cyrillic(const std::string& latin) {
  static const char* const lower[26] = {"а", "б", "ц", "д", "е", "ф", "г", "х", "и",
                                        "й", "к", "л", "м", "н", "о", "п", "я", "р",
                                        "с", "т", "у", "в", "ш", "ж", "ы", "з"};
  static const char* const upper[26] = {"А", "Б", "Ц", "Д", "Е", "Ф", "Г", "Х", "И",
                                        "Й", "К", "Л", "М", "Н", "О", "П", "Я", "Р",
                                        "С", "Т", "У", "В", "Ш", "Ж", "Ы", "З"};
  std::string out;
  for (const char c : latin) {
    if (c >= 'a' && c <= 'z') {
      out += lower[c - 'a'];
    } else if (c >= 'A' && c <= 'Z') {
      out += upper[c - 'A'];
    } else {
      out += c;
    }
  }
  return out;
}

std::string ascii_forms(std::string s) {
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"\u201c", "\""}, {"\u201d", "\""}, {"\u2019", "'"}, {"\u2014", "-"}};
  for (const auto& [from, to] : forms) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) {
      s.replace(at, from.size(), to);
      at += to.size();
    }
  }
  return s;
}

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\f') {
      out += "\\f";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Scenario {
  std::vector<Passage> sent;
  std::string reply;
  std::size_t window_code_points = 0;
};

Scenario make_scenario(const std::string& document, std::size_t citations, std::size_t chunk,
                       std::size_t overlap, std::mt19937_64& rng) {
  const std::vector<std::string> cps = split_code_points(document);
  const std::size_t step = chunk - overlap;
  Scenario s;
  std::string answer, quotes = "[";
  for (std::size_t i = 0; i < citations; ++i) {
    const std::size_t start = i * step * 2;  // every other chunk of the document
    Passage p;
    p.n = static_cast<int>(i + 1);
    p.case_id = "bench-case";
    p.source = "lease-" + std::to_string(i % 3) + ".pdf";
    p.text = join(cps, start, start + chunk);
    p.window = join(cps, start, start + step + chunk);
    p.window_start = start;
    p.chunk_length = std::min(chunk, cps.size() - std::min(start, cps.size()));
    p.page_at_start = 1 + static_cast<int>(start / 3000);
    s.window_code_points += std::min(step + chunk, cps.size() - std::min(start, cps.size()));
    s.sent.push_back(p);

    // A quote of 12 to 30 words from the chunk (the last ones run into the next chunk).
    const std::size_t from =
        i % 4 == 3 ? chunk - 40 : 100 + rng() % (chunk > 400 ? chunk - 400 : 1);
    std::size_t begin = start + from;
    while (begin < cps.size() && cps[begin] != " ") ++begin;
    ++begin;
    std::size_t end = begin, words = 0;
    const std::size_t want = 12 + rng() % 18;
    while (end < cps.size() && words < want) {
      if (cps[end] == " ") ++words;
      ++end;
    }
    std::string quote = join(cps, begin, end - 1);
    switch (i % 5) {
      case 1:  // lines joined, hyphenation undone
        for (std::size_t at = quote.find("-\n"); at != std::string::npos; at = quote.find("-\n"))
          quote.erase(at, 2);
        for (char& c : quote) c = c == '\n' || c == '\f' ? ' ' : c;
        quote = "  " + quote;
        break;
      case 2:
        quote = upper_ascii(quote);
        break;
      case 3:
        quote = ascii_forms(quote);
        break;
      case 4:
        quote =
            "the lessee owes nothing under " + quote.substr(0, quote.rfind(' ', quote.size() / 2));
        break;
      default:
        break;
    }
    if (i > 0) quotes += ", ";
    quotes += "{\"n\": " + std::to_string(i + 1) + ", \"quote\": " + json_string(quote) + "}";
    answer += "Under the lease the parties agreed to what clause " + std::to_string(i + 1) +
              " of the schedule provides, as the deposit and rent terms show [" +
              std::to_string(i + 1) + "]. ";
  }
  s.reply = answer + "\n" + std::string(MARKER_LINE) + "\n" + quotes + "]\n";
  return s;
}

struct Figures {
  double median_us = 0, p90_us = 0;
  std::size_t verified = 0, sentences = 0;
  double groundedness = 0;
};

Figures time_answers(const Scenario& s, std::size_t rounds) {
  std::vector<double> us;
  us.reserve(rounds);
  Figures f;
  for (std::size_t r = 0; r < rounds + rounds / 10; ++r) {
    const auto start = Clock::now();
    const ParsedReply parsed = parse_reply(s.reply);
    const std::vector<Citation> cites = verify_all(parsed.quotes, s.sent);
    const std::vector<Sentence> split = sentences(parsed.answer, cites);
    const double elapsed = seconds_since(start) * 1e6;
    if (r >= rounds / 10) us.push_back(elapsed);  // the first tenth warms up
    f.verified = static_cast<std::size_t>(
        std::count_if(cites.begin(), cites.end(), [](const Citation& c) { return c.verified; }));
    f.sentences = split.size();
    f.groundedness = groundedness(split);
  }
  f.median_us = bench::median(us);
  std::sort(us.begin(), us.end());
  f.p90_us = us[us.size() * 9 / 10];
  return f;
}

// normalise() over `pieces` in turn, in MB of input per second (median of `rounds`).
double normalise_mb_per_s(const std::vector<std::string>& pieces, std::size_t rounds) {
  std::size_t bytes = 0;
  for (const std::string& p : pieces) bytes += p.size();
  std::vector<double> rates;
  std::size_t sink = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (const std::string& p : pieces) sink += normalise(p).text.size();
    rates.push_back(static_cast<double>(bytes) / 1e6 / seconds_since(start));
  }
  if (sink == 0) std::puts("(nothing normalised)");
  return bench::median(rates);
}

double stream_us(const std::string& reply, std::size_t rounds) {
  std::vector<double> us;
  std::size_t sink = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    AnswerStream stream;
    for (std::size_t at = 0; at < reply.size(); at += 4) {
      sink += stream.feed(std::string_view(reply).substr(at, 4)).size();
    }
    sink += stream.finish().size();
    us.push_back(seconds_since(start) * 1e6);
  }
  if (sink == 0) std::puts("(nothing streamed)");
  return bench::median(us);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t citations = bench::option(argc, argv, "citations", 10);
  const std::size_t chunk = bench::option(argc, argv, "chunk", 1000);
  const std::size_t overlap = bench::option(argc, argv, "overlap", 150);
  const std::size_t rounds = std::max<std::size_t>(bench::option(argc, argv, "rounds", 2000), 10);
  const std::size_t normalise_mb = bench::option(argc, argv, "normalise-mb", 16);
  if (overlap >= chunk) {
    std::fprintf(stderr, "--overlap must be less than --chunk\n");
    return 2;
  }

  std::mt19937_64 rng(7);
  const std::string latin = make_document(rng, (citations * 2 + 2) * chunk);
  const std::string cyr = cyrillic(latin);
  std::printf(
      "cited answer: %zu citations over chunks of %zu code points (overlap %zu), %zu "
      "rounds\n",
      citations, chunk, overlap, rounds);
  std::printf("%-10s %9s %12s %9s %9s %9s %10s %12s\n", "text", "reply B", "windows cp",
              "median us", "p90 us", "vs 1 ms", "verified", "groundedness");
  for (const auto& [name, document] :
       {std::pair<const char*, const std::string&>{"latin", latin}, {"cyrillic", cyr}}) {
    std::mt19937_64 quote_rng(11);
    const Scenario s = make_scenario(document, citations, chunk, overlap, quote_rng);
    const Figures f = time_answers(s, rounds);
    std::printf("%-10s %9zu %12zu %9.1f %9.1f %9.3f %6zu/%-3zu %12.2f\n", name, s.reply.size(),
                s.window_code_points, f.median_us, f.p90_us, f.median_us / 1000.0, f.verified,
                citations, f.groundedness);
  }

  std::printf(
      "\nnormalise(): %zu MB per text, median of 5, in windows of %zu code points and "
      "as one text\n",
      normalise_mb, chunk + (chunk - overlap));
  std::printf("%-10s %14s %14s\n", "text", "windows MB/s", "whole MB/s");
  for (const auto& [name, document] :
       {std::pair<const char*, const std::string&>{"latin", latin}, {"cyrillic", cyr}}) {
    const std::vector<std::string> cps = split_code_points(document);
    std::vector<std::string> windows;
    std::string whole;
    for (std::size_t bytes = 0; bytes < normalise_mb * 1000000;) {
      for (std::size_t at = 0; at < cps.size() && bytes < normalise_mb * 1000000; at += chunk) {
        windows.push_back(join(cps, at, at + chunk + (chunk - overlap)));
        bytes += windows.back().size();
        whole += windows.back();
      }
    }
    std::printf("%-10s %14.1f %14.1f\n", name, normalise_mb_per_s(windows, 5),
                normalise_mb_per_s({whole}, 5));
  }

  std::mt19937_64 quote_rng(11);
  const Scenario s = make_scenario(latin, citations, chunk, overlap, quote_rng);
  std::printf("\nAnswerStream: the %zu-byte reply in 4-byte deltas: median %.1f us\n",
              s.reply.size(), stream_us(s.reply, rounds));
  return 0;
}
