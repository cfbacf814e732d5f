#pragma once
// The service's settings, fixed once at start-up from the environment, which the per-user
// configuration file (~/.halvane/.env, written with defaults on first start) fills without
// overriding variables that are already set.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace verquill::settings {

struct Settings {
  std::filesystem::path BASE_DIR;
  std::filesystem::path ENV_DIR;
  std::filesystem::path ENV_PATH;

  std::string VERQUILL_VERSION;
  std::string LLM_MODEL;
  std::filesystem::path CHROMA_PERSIST_DIR;  // resolved, absolute
  std::string CHROMA_EMBED_MODEL;
  std::int64_t TOP_K = 0;
  // How ask/ finds a case's passages: "hybrid" (by the question's words and by its embedding,
  // the two lists fused), "vector" (by the embedding alone) or "keyword" (by the words alone).
  std::string RETRIEVAL_MODE = "hybrid";
  std::int64_t CHUNK_SIZE = 0;
  std::int64_t CHUNK_OVERLAP = 0;
  std::int64_t PORT = 0;

  // Service limits and threads (same integer rules; absent means the default).
  std::int64_t MAX_REQUEST_BODY_BYTES = 0;           // larger request bodies are refused with 413
  std::int64_t LONG_REQUEST_WORKERS = 0;             // long-running requests served at once
  std::int64_t HTTP_MAX_THREADS = 0;                 // short requests served at once
  std::int64_t HTTP_HEAD_TIMEOUT_SECONDS = 0;        // a request head must arrive within this
  std::int64_t HTTP_MAX_HEAD_BYTES = 0;              // larger request heads are refused with 431
  std::int64_t HTTP_MAX_CONNECTIONS_PER_CLIENT = 0;  // 0: no limit per client address

  // Access control for a shared deployment.
  std::string HOST;                             // listen address (IPv4 or IPv6)
  std::vector<std::string> API_KEYS;            // from API_KEYS and API_KEYS_FILE; never logged
  std::vector<std::string> CORS_ALLOW_ORIGINS;  // "*" (every origin) or a list

  // Limits on uploaded ZIP archives (refused with a 4xx when passed).
  std::int64_t ZIP_MAX_TOTAL_BYTES = 0;        // total uncompressed size of all entries
  std::int64_t ZIP_MAX_ENTRIES = 0;            // number of entries
  std::int64_t ZIP_MAX_COMPRESSION_RATIO = 0;  // uncompressed / compressed size, per entry
                                               // and for the archive as a whole
  // Chunks that the text files of one ZIP upload may make together (at least 1); an archive that
  // makes more is refused with 413 before anything is embedded.
  std::int64_t ZIP_MAX_CHUNKS = 2000000;

  // Text extraction from uploaded documents; a document past a limit is refused with 422.
  bool OCR_ENABLED = true;                // recognise scanned PDF pages (no text layer)
  std::string OCR_LANGUAGES = "eng";      // Tesseract languages joined with '+', each installed
  std::int64_t EXTRACT_MAX_PAGES = 2000;  // pages of one PDF
  std::int64_t EXTRACT_MAX_TEXT_BYTES = std::int64_t{256} << 20;  // text of one document
  std::int64_t EXTRACT_TIMEOUT_SECONDS = 600;                     // time for one document
  std::int64_t EXTRACT_MAX_DEPTH = 3;  // attachments inside attachments (0: none extracted)
  // Documents are read in worker processes: this many at once (0: one per usable CPU, fewer when
  // the machine's memory cannot hold that many at their limit), each within this much memory.
  std::int64_t EXTRACT_WORKERS = 0;
  std::int64_t EXTRACT_MAX_MEMORY_BYTES = std::int64_t{1} << 30;
  // Each document's uploaded file is kept (content-addressed, once however often it is sent),
  // for its original to be downloaded and its pages shown.
  bool KEEP_ORIGINALS = true;

  // Limits of the OpenAI client and of request identifiers (at least 1; a smaller value stops
  // start-up). The defaults here hold until the settings are loaded.
  std::int64_t OPENAI_MAX_RESPONSE_BYTES = std::int64_t{64} << 20;  // larger answers fail the call
  std::int64_t OPENAI_MAX_CONCURRENCY = 16;  // OpenAI requests in flight, process-wide
  std::int64_t MAX_ID_LENGTH = 1000;         // code points of a case id, source or document id
  std::int64_t JOB_WORKERS = 8;              // background jobs running at once
  std::int64_t JOB_QUEUE_LIMIT = 1000;       // background jobs waiting for a worker, at most
  // Embedding requests that a bulk ingestion keeps in flight ahead of its writes (1: one at a
  // time); a value that does not parse keeps the default.
  std::int64_t INGEST_EMBED_WORKERS = 16;
  // On SIGTERM or SIGINT, the time that running requests and jobs get to finish (0 or more)
  // before what is left is cancelled.
  std::int64_t SHUTDOWN_GRACE_SECONDS = 30;
  // Bytes of case vectors kept in memory in all (a byte count, optionally with a KiB, MiB, GiB
  // or TiB suffix; default a quarter of physical memory). The case used least recently is
  // unloaded to make room; a case larger than this is searched from disk.
  std::int64_t VECTOR_CACHE_BYTES = 0;
  // Where cases are kept: "sqlite" (a database under CHROMA_PERSIST_DIR) or "postgres" (the
  // PostgreSQL database at DATABASE_URL, shared by every instance that names it).
  std::string STORE_BACKEND = "sqlite";
  std::string DATABASE_URL;  // libpq connection string or URI; may hold a password: never logged
  std::vector<std::string> DATABASE_READ_URLS;  // streaming replicas, for loading cases
  // With postgres: a pending job whose instance has not refreshed its heartbeat for this long
  // reads "error" ("Service instance stopped"); heartbeats come every sixth of it.
  std::int64_t JOB_STALE_SECONDS = 30;
  // With postgres, how long the service waits on the database (seconds, 1 to 2147483): for a
  // connection to be made, and for each statement to be answered (the server cancels one that
  // runs longer; a COPY may run longer while its data keeps moving). A database that does not
  // answer in time fails the request with 503, and the connection is dropped.
  std::int64_t DATABASE_CONNECT_TIMEOUT_SECONDS = 5;
  std::int64_t DATABASE_STATEMENT_TIMEOUT_SECONDS = 30;
};

// A setting whose value does not parse; start-up stops with this message.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates the configuration directory and default file when missing, loads the file into the
// environment and reads the settings, which main keeps for the life of the process and hands
// down. Throws SettingsError for an integer that does not parse, or for a limit that must be at
// least 1 and is not (or that is past its largest value).
Settings load_settings();

// Integer parse: surrounding white space ignored, optional sign, decimal digits only.
std::int64_t parse_integer(const std::string& key, const std::string& value);

// Byte count parse: surrounding white space ignored, decimal digits, then optionally a unit
// "B", "KiB", "MiB", "GiB" or "TiB" (powers of 1024; blanks allowed before it). No sign, no
// fraction; a value past the 64-bit range is refused.
std::int64_t parse_byte_count(const std::string& key, const std::string& value);

}  // namespace verquill::settings
