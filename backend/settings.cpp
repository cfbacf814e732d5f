/*
 * Builds the Settings value from the process environment. load_settings first finds the
 * configuration directory through HOME, creates it and a default .env where missing, and loads
 * that file into the environment; only then do the small readers run, as they look nowhere but the
 * environment. Each reader fetches text through env, applies a fallback when the variable is
 * unset, and parses or checks the rest. Trouble creating the directory or the default file is only
 * logged, while a refused value throws SettingsError and so ends the loading.
 */
#include "backend/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>

#include <unistd.h>

#include "backend/logging.h"
#include "documents/documents.h"
#include "dotenv/dotenv.h"
#include "system/cpus.h"

namespace verquill::settings {
namespace {

// The model names, TOP_K and PORT repeat the fallbacks in load_settings, so a change to one
// belongs in both. The blank CHROMA_PERSIST_DIR selects the default directory there.
constexpr const char* DEFAULT_ENV_FILE =
    "# Verquill Configuration\n"
    "OPENAI_API_KEY=\n"
    "CHROMA_PERSIST_DIR=\n"
    "LLM_MODEL=gpt-4o-mini\n"
    "CHROMA_EMBED_MODEL=text-embedding-3-small\n"
    "TOP_K=10\n"
    "PORT=8000\n";

// Unset and empty differ: unset gives nullopt and lets the fallback apply, while "TOP_K=" gives an
// empty string, which parse_integer refuses. The value is copied because a later change to the
// environment may invalidate the pointer from getenv.
std::optional<std::string> env(const char* key) {
  const char* v = std::getenv(key);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string text_setting(const char* key, const char* fallback) {
  return env(key).value_or(fallback);
}

std::int64_t int_setting(const char* key, std::int64_t fallback) {
  auto v = env(key);
  return v ? parse_integer(key, *v) : fallback;
}

// A setting that only makes sense from `minimum` up.
std::int64_t int_setting_at_least(const char* key, std::int64_t fallback, std::int64_t minimum) {
  // The check covers the fallback as well, so a default below the minimum would stop start-up even
  // with the variable unset.
  const std::int64_t value = int_setting(key, fallback);
  if (value < minimum) {
    throw SettingsError("Invalid value for " + std::string(key) + ": " + std::to_string(value) +
                        " (expected at least " + std::to_string(minimum) + ")");
  }
  return value;
}

std::int64_t positive_int_setting(const char* key, std::int64_t fallback) {
  return int_setting_at_least(key, fallback, 1);
}

// A timeout of the database in seconds: at least 1, and at most what PostgreSQL's
// statement_timeout holds (milliseconds in an int).
std::int64_t database_timeout_setting(const char* key, std::int64_t fallback) {
  // 2147483647 / 1000 gives 2147483 seconds; one second more would be 2147484000 milliseconds,
  // which no longer fits an int.
  constexpr std::int64_t LONGEST = std::numeric_limits<int>::max() / 1000;
  const std::int64_t value = positive_int_setting(key, fallback);
  if (value > LONGEST) {
    throw SettingsError("Invalid value for " + std::string(key) + ": " + std::to_string(value) +
                        " (expected at most " + std::to_string(LONGEST) + ")");
  }
  return value;
}

std::int64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::int64_t{4} << 30;  // unknown: assume 4 GiB
  // The cast comes before the multiplication so that the product is computed in 64 bits even where
  // long is narrower.
  return static_cast<std::int64_t>(pages) * page_size;
}

// A fixed ASCII set, independent of the locale and, unlike std::isspace, well defined for negative
// char values such as the bytes of UTF-8 text.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Narrows [b, e) from both ends. For text that is all white space b reaches e, and the result is
// empty.
std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A switch: 1/0, true/false, yes/no or on/off, in any case.
bool bool_setting(const char* key, bool fallback) {
  const auto v = env(key);
  if (!v) return fallback;
  std::string t = trim(*v);
  // std::tolower is undefined for a negative argument other than EOF, hence the step through
  // unsigned char.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  // An empty value ends here too, since it is set but matches neither list. The message quotes the
  // text as given, before trimming and lowering.
  throw SettingsError("Invalid value for " + std::string(key) + ": '" + *v +
                      "' (expected true or false)");
}

// Tesseract languages joined with '+'; each must be installed when OCR is on.
std::string ocr_languages(bool enabled) {
  const std::string languages = trim(text_setting("OCR_LANGUAGES", "eng"));
  // With OCR off the languages are not checked, so a machine without the language data can still
  // start.
  if (!enabled) return languages;
  try {
    platform::documents::check_ocr_languages(languages);
  } catch (const platform::documents::ExtractionFailed& e) {
    throw SettingsError("Invalid value for OCR_LANGUAGES: " + std::string(e.what()) +
                        " (install its tesseract-ocr package, or set OCR_ENABLED=false)");
  }
  return languages;
}

std::filesystem::path home_dir() {
  // An empty HOME counts as unset; otherwise the configuration directory would become a path
  // relative to wherever the process runs.
  if (auto h = env("HOME"); h && !h->empty()) return *h;
  return std::filesystem::current_path();
}

// "a, b,,c" -> [a, b, c]
std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  // For "a,b" the passes take [0,1) and [2,3), then begin is 4 and the loop ends. The <= permits a
  // last pass at begin == size, after a trailing comma or for empty text, whose empty item is
  // dropped.
  while (begin <= text.size()) {
    std::size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    std::string item = trim(text.substr(begin, end - begin));
    if (!item.empty()) out.push_back(std::move(item));
    begin = end + 1;
  }
  return out;
}

// The keys of API_KEYS and of the file API_KEYS_FILE names (one a line; blank lines and lines
// starting with '#' skipped). The keys themselves never appear in a message.
std::vector<std::string> api_keys() {
  // Keys from the variable come first, then those of the file in line order; duplicates are kept.
  std::vector<std::string> keys = comma_list(text_setting("API_KEYS", ""));
  const std::string file = trim(text_setting("API_KEYS_FILE", ""));
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw SettingsError("Cannot read API_KEYS_FILE " + file);
    std::string line;
    while (std::getline(in, line)) {
      // Trimming also removes the '\r' of files with Windows line ends, which would otherwise
      // become part of the key. As it comes before the '#' test, an indented comment line is
      // skipped too.
      line = trim(line);
      if (!line.empty() && line.front() != '#') keys.push_back(line);
    }
    // getline stops in the same way at the end of the file and on a read error; bad() tells them
    // apart, so a partly read key list is not accepted.
    if (in.bad()) throw SettingsError("Cannot read API_KEYS_FILE " + file);
  }
  return keys;
}

std::string listen_host() {
  const std::string host = trim(text_setting("HOST", "0.0.0.0"));
  // Room for the larger IPv6 form, so either family fits. The bytes are discarded: inet_pton
  // serves only as a syntax check, and as it does no lookup, a name such as "localhost" is
  // refused.
  unsigned char address[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), address) != 1 &&
      inet_pton(AF_INET6, host.c_str(), address) != 1) {
    throw SettingsError("Invalid value for HOST: '" + host +
                        "' (expected an IPv4 or IPv6 address, such as 0.0.0.0, 127.0.0.1 or ::1)");
  }
  return host;
}

}  // namespace

std::int64_t parse_integer(const std::string& key, const std::string& value) {
  // The view v points into t, so t has to live as long as v is used.
  const std::string t = trim(value);
  std::string_view v = t;
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  // The sign is already removed, so a second one, as in "+-5", fails this test, as do "1.5",
  // "0x10" and an empty string.
  const bool digits_only =
      !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [ptr, ec] = digits_only
                             ? std::from_chars(v.data(), v.data() + v.size(), magnitude)
                             : std::from_chars_result{v.data(), std::errc::invalid_argument};
  // The negative range is one larger: -9223372036854775808 is accepted, while 9223372036854775808
  // without the sign is refused.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec != std::errc() || ptr != v.data() + v.size() || magnitude > limit) {
    throw SettingsError("Invalid integer value for " + key + ": '" + value +
                        "' (expected a whole decimal number)");
  }
  // Negating while still unsigned lets the smallest value through: 0 - 2^63 wraps to 2^63, which
  // converts to the minimum of int64, whereas its positive counterpart does not exist as a signed
  // number.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::int64_t parse_byte_count(const std::string& key, const std::string& value) {
  const std::string t = trim(value);
  // For "64 MiB" digits is 2, the number "64" and the unit "MiB", so the shift is 20 and the
  // result 67108864. Without a unit digits is npos, and substr takes the whole text as the number.
  const std::size_t digits = t.find_first_not_of("0123456789");
  const std::string number = t.substr(0, digits);
  const std::string unit = digits == std::string::npos ? "" : trim(t.substr(digits));
  // Stays -1 for a unit that is not known, which the check below refuses. Units are matched with
  // exact case, so "MB" and "mib" are errors.
  int shift = -1;
  if (unit.empty() || unit == "B") shift = 0;
  if (unit == "KiB") shift = 10;
  if (unit == "MiB") shift = 20;
  if (unit == "GiB") shift = 30;
  if (unit == "TiB") shift = 40;
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
  // Shifting the limit down instead of the value up finds an overflow before it happens: with GiB
  // the largest number is 8589934591. The max avoids a shift by -1, which is undefined, until the
  // unknown unit is reported.
  const std::uint64_t limit = ((std::uint64_t{1} << 63) - 1) >> std::max(shift, 0);
  // A sign leaves the number empty, because the leading run of digits then has length zero.
  if (number.empty() || shift < 0 || ec != std::errc() || ptr != number.data() + number.size() ||
      magnitude > limit) {
    throw SettingsError("Invalid byte count for " + key + ": '" + value +
                        "' (expected a whole number of bytes, optionally with KiB, MiB, GiB "
                        "or TiB)");
  }
  return static_cast<std::int64_t>(magnitude << shift);
}

namespace {

// INGEST_EMBED_WORKERS: at least 1; a value that does not parse keeps the default.
std::int64_t ingest_embed_workers() {
  const auto value = env("INGEST_EMBED_WORKERS");
  if (!value) return Settings{}.INGEST_EMBED_WORKERS;
  try {
    // Zero and negative numbers are raised to 1 rather than refused: "-4" gives 1. Text such as
    // "many", or a number beyond 64 bits, throws in parse_integer and ends in the default.
    return std::max<std::int64_t>(parse_integer("INGEST_EMBED_WORKERS", *value), 1);
  } catch (const SettingsError&) {
    return Settings{}.INGEST_EMBED_WORKERS;
  }
}

}  // namespace

Settings load_settings() {
  auto log = logging::get_logger("backend.settings");
  Settings s;
  s.BASE_DIR = logging::_detect_base_dir();
  s.ENV_DIR = home_dir() / ".halvane";

  // The error_code overloads keep a directory that cannot be created from throwing; start-up goes
  // on with a warning, and the settings can still come from the environment alone.
  std::error_code ec;
  if (!std::filesystem::exists(s.ENV_DIR, ec)) {
    std::filesystem::create_directories(s.ENV_DIR, ec);
    if (ec) log->warn("Could not create config dir {}: {}", s.ENV_DIR.string(), ec.message());
  }

  s.ENV_PATH = s.ENV_DIR / ".env";
  log->info("Loading configuration from: {}", s.ENV_PATH.string());

  // exists follows links and is false for a dangling one. The second test keeps such a link from
  // being taken for a missing file and written through.
  if (!std::filesystem::exists(s.ENV_PATH, ec) && !std::filesystem::is_symlink(s.ENV_PATH, ec)) {
    log->warn(".env file not found at {}. Creating a default one.", s.ENV_PATH.string());
    std::ofstream out(s.ENV_PATH, std::ios::binary);
    if (out) out << DEFAULT_ENV_FILE;
    // Closing flushes the buffer, so a write that fails only then, for instance on a full disk,
    // still shows in the test below.
    if (out) out.close();
    if (!out) {
      log->error("Failed to create .env file: {}", std::string("cannot write ") +
                                                       s.ENV_PATH.string() + ": " +
                                                       std::generic_category().message(errno));
    } else {
      std::fputs("Please edit the .env file and add your OPENAI_API_KEY.\n", stdout);
      std::fflush(stdout);
    }
  }

  // This has to come before the reads below, which see the file's values only as environment
  // variables.
  platform::dotenv::load(s.ENV_PATH);

  s.VERQUILL_VERSION = text_setting("VERQUILL_VERSION", "v1.0.0");
  s.LLM_MODEL = text_setting("LLM_MODEL", "gpt-4o-mini");
  // Only read here; the path is resolved at the end of the function.
  const std::string persist = trim(text_setting("CHROMA_PERSIST_DIR", ""));
  s.CHROMA_EMBED_MODEL = text_setting("CHROMA_EMBED_MODEL", "text-embedding-3-small");
  // The plain int_setting calls carry their defaults as literals because these fields are 0 in
  // Settings. The positive_int_setting calls further down take theirs from the struct, where a
  // changed default takes effect by itself.
  s.TOP_K = int_setting("TOP_K", 10);
  s.CHUNK_SIZE = int_setting("CHUNK_SIZE", 1200);
  s.CHUNK_OVERLAP = int_setting("CHUNK_OVERLAP", 150);
  s.PORT = int_setting("PORT", 8000);
  s.MAX_REQUEST_BODY_BYTES = int_setting("MAX_REQUEST_BODY_BYTES", std::int64_t{1} << 30);
  s.LONG_REQUEST_WORKERS = int_setting("LONG_REQUEST_WORKERS", 16);
  s.HTTP_MAX_THREADS = int_setting("HTTP_MAX_THREADS", 256);
  s.HTTP_HEAD_TIMEOUT_SECONDS = int_setting("HTTP_HEAD_TIMEOUT_SECONDS", 10);
  s.HTTP_MAX_HEAD_BYTES = int_setting("HTTP_MAX_HEAD_BYTES", 64 * 1024);
  s.HTTP_MAX_CONNECTIONS_PER_CLIENT = int_setting("HTTP_MAX_CONNECTIONS_PER_CLIENT", 0);
  s.HOST = listen_host();
  s.API_KEYS = api_keys();
  s.CORS_ALLOW_ORIGINS = comma_list(text_setting("CORS_ALLOW_ORIGINS", "*"));
  s.ZIP_MAX_TOTAL_BYTES = int_setting("ZIP_MAX_TOTAL_BYTES", std::int64_t{4} << 30);
  s.ZIP_MAX_ENTRIES = int_setting("ZIP_MAX_ENTRIES", 100000);
  s.ZIP_MAX_COMPRESSION_RATIO = int_setting("ZIP_MAX_COMPRESSION_RATIO", 200);
  s.ZIP_MAX_CHUNKS = positive_int_setting("ZIP_MAX_CHUNKS", Settings{}.ZIP_MAX_CHUNKS);
  s.OPENAI_MAX_RESPONSE_BYTES =
      positive_int_setting("OPENAI_MAX_RESPONSE_BYTES", Settings{}.OPENAI_MAX_RESPONSE_BYTES);
  s.OPENAI_MAX_CONCURRENCY =
      positive_int_setting("OPENAI_MAX_CONCURRENCY", Settings{}.OPENAI_MAX_CONCURRENCY);
  s.MAX_ID_LENGTH = positive_int_setting("MAX_ID_LENGTH", Settings{}.MAX_ID_LENGTH);
  s.JOB_WORKERS = positive_int_setting("JOB_WORKERS", Settings{}.JOB_WORKERS);
  s.JOB_QUEUE_LIMIT = positive_int_setting("JOB_QUEUE_LIMIT", Settings{}.JOB_QUEUE_LIMIT);
  s.INGEST_EMBED_WORKERS = ingest_embed_workers();
  s.SHUTDOWN_GRACE_SECONDS =
      int_setting_at_least("SHUTDOWN_GRACE_SECONDS", Settings{}.SHUTDOWN_GRACE_SECONDS, 0);
  s.OCR_ENABLED = bool_setting("OCR_ENABLED", Settings{}.OCR_ENABLED);
  s.KEEP_ORIGINALS = bool_setting("KEEP_ORIGINALS", Settings{}.KEEP_ORIGINALS);
  // Needs OCR_ENABLED from above, as it decides whether the languages are checked.
  s.OCR_LANGUAGES = ocr_languages(s.OCR_ENABLED);
  s.EXTRACT_MAX_PAGES = positive_int_setting("EXTRACT_MAX_PAGES", Settings{}.EXTRACT_MAX_PAGES);
  // When the variable is unset, the default in Settings simply stays.
  if (const auto text_bytes = env("EXTRACT_MAX_TEXT_BYTES")) {
    s.EXTRACT_MAX_TEXT_BYTES = parse_byte_count("EXTRACT_MAX_TEXT_BYTES", *text_bytes);
    // parse_byte_count does not return negative values, so below 1 means exactly 0, which is why
    // the message can name it.
    if (s.EXTRACT_MAX_TEXT_BYTES < 1) {
      throw SettingsError("Invalid value for EXTRACT_MAX_TEXT_BYTES: 0 (expected at least 1)");
    }
  }
  s.EXTRACT_TIMEOUT_SECONDS =
      positive_int_setting("EXTRACT_TIMEOUT_SECONDS", Settings{}.EXTRACT_TIMEOUT_SECONDS);
  s.EXTRACT_MAX_DEPTH = int_setting_at_least("EXTRACT_MAX_DEPTH", Settings{}.EXTRACT_MAX_DEPTH, 0);
  s.EXTRACT_WORKERS = int_setting_at_least("EXTRACT_WORKERS", Settings{}.EXTRACT_WORKERS, 0);
  if (const auto memory = env("EXTRACT_MAX_MEMORY_BYTES")) {
    s.EXTRACT_MAX_MEMORY_BYTES = parse_byte_count("EXTRACT_MAX_MEMORY_BYTES", *memory);
    // A worker needs room for its own code and libraries before any document.
    if (s.EXTRACT_MAX_MEMORY_BYTES < (std::int64_t{128} << 20)) {
      throw SettingsError("Invalid value for EXTRACT_MAX_MEMORY_BYTES: " + *memory +
                          " (expected at least 128MiB)");
    }
  }
  // Comes after EXTRACT_MAX_MEMORY_BYTES is final, because the division uses it; the lower bound
  // above also keeps it from being zero.
  if (s.EXTRACT_WORKERS == 0) {
    // One per CPU the process may use, as long as half the machine's memory holds them all at
    // their limit.
    const std::int64_t fit = physical_memory_bytes() / 2 / s.EXTRACT_MAX_MEMORY_BYTES;
    // With 16 GiB of memory and 1 GiB per worker, 8 fit, so 12 CPUs give 8 workers and 4 CPUs give
    // 4. With 1 GiB in all none fits, and the outer max still yields one.
    s.EXTRACT_WORKERS = std::max<std::int64_t>(
        1, std::min<std::int64_t>(static_cast<std::int64_t>(platform::system::usable_cpus()), fit));
  }
  const auto cache_bytes = env("VECTOR_CACHE_BYTES");
  // Unset means a quarter of memory, 4 GiB on a 16 GiB machine.
  s.VECTOR_CACHE_BYTES = cache_bytes ? parse_byte_count("VECTOR_CACHE_BYTES", *cache_bytes)
                                     : physical_memory_bytes() / 4;

  s.RETRIEVAL_MODE = trim(text_setting("RETRIEVAL_MODE", "hybrid"));
  // The comparison is exact after trimming, so "Hybrid" is refused, and so is a variable that is
  // set but empty.
  if (s.RETRIEVAL_MODE != "hybrid" && s.RETRIEVAL_MODE != "vector" &&
      s.RETRIEVAL_MODE != "keyword") {
    throw SettingsError("Invalid value for RETRIEVAL_MODE: " + s.RETRIEVAL_MODE +
                        " (expected hybrid, vector or keyword)");
  }

  s.STORE_BACKEND = trim(text_setting("STORE_BACKEND", "sqlite"));
  if (s.STORE_BACKEND != "sqlite" && s.STORE_BACKEND != "postgres") {
    throw SettingsError("Invalid value for STORE_BACKEND: " + s.STORE_BACKEND +
                        " (expected sqlite or postgres)");
  }
  s.DATABASE_URL = trim(text_setting("DATABASE_URL", ""));
  s.DATABASE_READ_URLS = comma_list(text_setting("DATABASE_READ_URLS", ""));
  s.JOB_STALE_SECONDS = int_setting_at_least("JOB_STALE_SECONDS", Settings{}.JOB_STALE_SECONDS, 2);
  s.DATABASE_CONNECT_TIMEOUT_SECONDS = database_timeout_setting(
      "DATABASE_CONNECT_TIMEOUT_SECONDS", Settings{}.DATABASE_CONNECT_TIMEOUT_SECONDS);
  s.DATABASE_STATEMENT_TIMEOUT_SECONDS = database_timeout_setting(
      "DATABASE_STATEMENT_TIMEOUT_SECONDS", Settings{}.DATABASE_STATEMENT_TIMEOUT_SECONDS);
  // Checked once both values are known. With sqlite an empty DATABASE_URL is accepted.
  if (s.STORE_BACKEND == "postgres" && s.DATABASE_URL.empty()) {
    throw SettingsError("DATABASE_URL is required when STORE_BACKEND is postgres");
  }

  // With the base directory /srv/svc, "/data/x" stays as it is and "data" becomes /srv/svc/data. A
  // leading "~" is not expanded and counts as an ordinary relative name.
  if (persist.empty()) {
    s.CHROMA_PERSIST_DIR = s.ENV_DIR / "chroma_data";
  } else if (!persist.empty() && persist.front() == '/') {
    s.CHROMA_PERSIST_DIR = persist;
  } else {
    // Relative paths are joined to the base directory as written ("./x" stays "./x").
    s.CHROMA_PERSIST_DIR = s.BASE_DIR.string() + "/" + persist;
  }
  return s;
}

}  // namespace verquill::settings
