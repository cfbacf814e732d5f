/*
 * Builds the HTTP handlers that store, list, describe and delete the documents of a case. Uploads
 * are first moved into a scratch directory that lives as long as the object owning it, then read
 * through the ingestion service, and the outcome is turned into JSON. The archive endpoints share
 * keep_archive and index_archive: one runs them within the request, the other checks the upload in
 * the request and indexes it in a background job. Each handler holds a reference to the services,
 * which must therefore outlive it. Failures leave the handlers as exceptions.
 */
#include "backend/advisors/retrieval/ingest.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/advisors/advisors.h"
#include "backend/core/errors.h"
#include "backend/ingestion/sources.h"
#include "backend/logging.h"

namespace verquill::advisors::retrieval {

using platform::http::Arguments;
using platform::http::Json;
using platform::http::Reply;

namespace {

namespace fs = std::filesystem;
using ingestion::DocumentOutcome;
using ingestion::IngestOptions;
using ingestion::OnWriteFailure;
using ingestion::Reporting;
using Status = DocumentOutcome::Status;

// ---------------------------------------------------------------------------------------------
// One document, a text

Reply text_reply(const std::string& case_id, const std::string& source, std::size_t chunks,
                 const char* message) {
  Json out;
  out["message"] = message;
  out["case_id"] = case_id;
  out["source"] = source;
  out["chunks"] = chunks;
  return Reply::json(std::move(out));
}

// ---------------------------------------------------------------------------------------------
// A ZIP of texts

bool ends_with_zip(const std::string& filename) {
  // A shorter name must stop here, since size() - 4 is unsigned and would wrap around.
  if (filename.size() < 4) return false;
  std::string tail = filename.substr(filename.size() - 4);
  for (char& c : tail) {
    // Lowers ASCII letters only, so the result does not depend on the locale: "Case.ZIP" gives the
    // tail ".ZIP", which becomes ".zip" and matches.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".zip";
}

// Quoted paths of the direct entries, for a log line: "['/a/x.zip', '/a/docs']", or "[]" for an
// empty directory. Subdirectories are named but not entered.
std::string listing_of(const fs::path& directory) {
  std::string out = "[";
  bool first = true;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (!first) out += ", ";
    out.push_back('\'');
    out.append(entry.path().string());
    out.push_back('\'');
    first = false;
  }
  return out + "]";
}

// ---------------------------------------------------------------------------------------------
// Archives

// An uploaded archive kept for its ingestion, with the write session that began with the
// request (a deletion of the case from then on wins over its writes).
struct ArchiveUpload {
  ArchiveUpload(cases::CaseStore& cases, std::string case_id, const fs::path& scratch_dir)
      : writer(cases, std::move(case_id)), temp(scratch_dir) {}

  // Declared before temp so that it is constructed first: the write session is open before any
  // file of the upload is kept.
  cases::CaseWriter writer;
  ingestion::TemporaryDirectory temp;
  fs::path saved;
  std::string filename;
};

std::string not_a_zip(const std::exception& e) {
  return std::string("not a ZIP archive: ") + e.what();
}

// Keeps the upload beyond the request. With `check`, checks now that it is a ZIP archive within
// the limits (core::TooLarge past a limit, core::DocumentUnreadable when it is not a ZIP
// archive), as index_archive does when it begins.
std::shared_ptr<ArchiveUpload> keep_archive(const core::Services& services,
                                            const std::string& case_id,
                                            const platform::http::UploadedFile& upload,
                                            bool check) {
  // Shared ownership lets a job's body hold the upload after the request has returned; the scratch
  // directory goes with the last holder.
  auto kept = std::make_shared<ArchiveUpload>(services.cases, case_id, services.scratch_dir);
  kept->filename = upload.filename.empty() ? std::string("archive") : upload.filename;
  kept->saved = kept->temp.path() / "upload.zip";
  ingestion::keep_upload(upload, kept->saved);
  // Without the check, a bad archive shows up only when index_archive opens it. That is soon
  // enough within one request, but a job would already have been started.
  if (!check) return kept;
  try {
    ingestion::check_zip(kept->saved, ingestion::zip_limits(services.settings));
  } catch (const core::DomainError&) {
    // Must come before the general handler, so that a domain error such as TooLarge keeps its type
    // instead of being reported as an unreadable document.
    throw;
  } catch (const std::exception& e) {
    throw core::DocumentUnreadable(kept->filename, not_a_zip(e));
  }
  return kept;
}

// The status word used in archive_reply. Two statuses share "skipped", so the reply's detail field
// is what tells them apart.
const char* status_name(Status status) {
  switch (status) {
    case Status::indexed:
      return "indexed";
    case Status::unchanged:
      return "unchanged";
    case Status::empty:
    case Status::skipped:
      return "skipped";
    case Status::failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators; it gives the function a result on that path
  // too.
  return "failed";
}

// Lists each document of the result but counts only indexed and unchanged ones as files_indexed.
// With one indexed, one unchanged and one empty document, files_indexed is 2 and the list has
// three entries, the last "skipped" with the detail "no text".
Json archive_reply(const std::string& case_id, const ingestion::IngestionResult& result) {
  Json documents = Json::array();
  std::size_t indexed = 0;
  for (const auto& d : result.documents) {
    Json entry;
    entry["source"] = d.source;
    entry["format"] = d.format ? Json(*d.format) : Json(nullptr);
    entry["status"] = status_name(d.status);
    entry["chunks"] = d.chunks;
    if (d.status == Status::empty) {
      entry["detail"] = "no text";
    } else if (d.status == Status::skipped || d.status == Status::failed) {
      entry["detail"] = d.detail;
    } else {
      // Stored documents carry an explicit null, so the detail key is present in each entry
      // whatever its status.
      entry["detail"] = nullptr;
    }
    documents.push_back(std::move(entry));
    if (d.status == Status::indexed || d.status == Status::unchanged) ++indexed;
  }
  Json out;
  out["message"] = "Archive indexed";
  out["case_id"] = case_id;
  out["files_indexed"] = indexed;
  out["total_chunks"] = result.chunks;
  out["documents"] = std::move(documents);
  return out;
}

// Opens the kept ZIP and ingests it through the upload's own writer. It runs in the calling
// thread, either a request's or a job's, and the caller must keep `upload` alive until it returns,
// because the archive is read from the upload's scratch directory.
Json index_archive(const core::Services& services, ArchiveUpload& upload,
                   IngestOptions::Progress progress) {
  std::unique_ptr<ingestion::Archive> archive;
  try {
    archive = std::make_unique<ingestion::Archive>(services.ingestion.extractor(), upload.saved,
                                                   ingestion::zip_limits(services.settings));
  } catch (const core::DomainError&) {
    throw;
  } catch (const std::exception& e) {
    throw core::DocumentUnreadable(upload.filename, not_a_zip(e));
  }
  logging::app().info("Archive {} for case {}: {} documents", upload.filename,
                      upload.writer.case_id(), archive->size());
  IngestOptions options;
  // The reply has an entry per document, so a failed one can be shown with its detail. The reply
  // of store_zip_texts holds only totals and uses another policy.
  options.on_write_failure = OnWriteFailure::mark_failed;
  options.reporting = Reporting::per_group;
  options.progress = std::move(progress);
  const auto result =
      services.ingestion.ingest(upload.writer, *archive, options, services.stopping);
  return archive_reply(upload.writer.case_id(), result);
}

// For 3 of 10 documents and 42 chunks: "Indexed 3/10 documents, 42 chunks…".
std::string progress_text(std::size_t done, std::size_t total, std::size_t chunks) {
  return "Indexed " + std::to_string(done) + "/" + std::to_string(total) + " documents, " +
         std::to_string(chunks) + " chunks\u2026";
}

// Milliseconds since the epoch as ISO 8601 UTC: "2024-05-01T12:34:56.789Z".
std::string iso8601_utc(std::int64_t ms) {
  // Splits the value into whole seconds and a rest: 1714566896789 gives 1714566896 seconds,
  // formatted as 2024-05-01T12:34:56, and 789 for the fraction.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // Fills the caller's tm rather than a static one, so concurrent requests do not overwrite each
  // other's time.
  gmtime_r(&seconds, &tm);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  // Appends at offset n, over strftime's terminating null, within the space left. The padding
  // keeps three digits: 7 ms becomes ".007Z".
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

}  // namespace

platform::http::Handler store_document(const core::Services& services) {
  return [&services](const Arguments& args) {
    const std::string& case_id = args.text("case_id");
    const auto& document = args.file("document");
    const auto document_id = args.optional_text("document_id");
    // An empty document_id counts as absent, so a form that sends the field blank still files the
    // document under its uploaded name.
    const std::string source =
        document_id && !document_id->empty() ? *document_id : document.filename;
    // An e-mail's attachments are documents of their own ("{source}/{name}"), counted in the
    // reply's chunks; one that cannot be read is logged and left out.
    auto documents =
        ingestion::documents_of_upload(services.ingestion.extractor(), document, source);
    const std::size_t chunks =
        services.ingestion.store_in_hand(case_id, std::move(documents), services.stopping);
    return text_reply(case_id, source, chunks, "Document stored successfully");
  };
}

// The text arrives ready in the form, so nothing is extracted or kept on disk, and the source name
// is the caller's own.
platform::http::Handler store_content(const core::Services& services) {
  return [&services](const Arguments& args) {
    const std::string& case_id = args.text("case_id");
    const std::string& source = args.text("source");
    const std::size_t chunks =
        services.ingestion.upsert_content(case_id, args.text("content"), source, services.stopping);
    return text_reply(case_id, source, chunks, "Content stored successfully");
  };
}

platform::http::Handler store_zip_texts(const core::Services& services) {
  return [&services](const Arguments& args) {
    auto& log = logging::app();
    log.info("ENTERED /store_zip_texts/");
    const std::string& case_id = args.text("case_id");
    const auto& upload = args.file("zip_file");
    // Checked before the writer and the scratch directory exist, so a wrong file name is refused
    // without touching either. Only the name is looked at here; the content is read by
    // extract_zip.
    if (!ends_with_zip(upload.filename)) {
      throw core::InvalidRequest("Uploaded file must be a ZIP");
    }
    // Writes from here on lose to a deletion of the case.
    cases::CaseWriter writer(services.cases, case_id);
    // Declared before `texts`, which reads from it, so it is destroyed after it. The directory
    // goes on each way out, including the throws below.
    ingestion::TemporaryDirectory temp(services.scratch_dir);
    // Drops any directories the client put in the name, so that the file lands directly in the
    // scratch directory: "docs\\a.zip" is saved as "a.zip".
    const fs::path saved = temp.path() / ingestion::final_component(upload.filename);
    ingestion::keep_upload(upload, saved);
    ingestion::extract_zip(saved, temp.path(), ingestion::zip_limits(services.settings));

    const fs::path text_dir = temp.path() / "text";
    if (!fs::exists(fs::symlink_status(text_dir))) {
      // The uploaded ZIP was saved in this same directory, so the listing names it beside whatever
      // was extracted.
      log.warn("ZIP from case {} missing 'text/' folder. contents: {}", case_id,
               listing_of(temp.path()));
      throw core::InvalidRequest("ZIP does not contain 'text/' folder");
    }
    const ingestion::ZipOfTexts texts(services.ingestion.extractor(), text_dir);
    // Runs over all the texts before ingest is called, so an exception from it ends the request
    // before ingest has written anything.
    texts.check_chunk_count(services.ingestion.chunker(),
                            static_cast<std::uint64_t>(services.settings.ZIP_MAX_CHUNKS),
                            services.stopping);
    IngestOptions options;
    options.on_write_failure = OnWriteFailure::carry_over;
    options.reporting = Reporting::per_batch;
    const auto result = services.ingestion.ingest(writer, texts, options, services.stopping);
    std::size_t files_indexed = 0;
    for (const auto& d : result.documents) {
      // Empty texts count as indexed here, unlike in archive_reply. Two indexed, one unchanged and
      // one empty make 4 here and would make 3 there.
      if (d.status == Status::indexed || d.status == Status::unchanged ||
          d.status == Status::empty) {
        ++files_indexed;
      }
    }
    Json out;
    out["message"] = "ZIP indexed successfully";
    out["case_id"] = case_id;
    out["files_indexed"] = files_indexed;
    out["total_chunks"] = result.chunks;
    return Reply::json(std::move(out));
  };
}

// Skips the early check because index_archive opens the archive within the same request and raises
// the same kinds of error. The empty progress callback means that no progress is reported.
platform::http::Handler store_archive(const core::Services& services) {
  return [&services](const Arguments& args) {
    auto kept = keep_archive(services, args.text("case_id"), args.file("archive"), false);
    return Reply::json(index_archive(services, *kept, {}));
  };
}

platform::http::Handler start_archive(const core::Services& services) {
  return [&services](const Arguments& args) {
    const std::string& case_id = args.text("case_id");
    // Checked while the client still waits, so a file that is not a ZIP, or is past a limit, fails
    // this request instead of a job that has to be polled.
    auto kept = keep_archive(services, case_id, args.file("archive"), true);
    core::jobs::Job job;
    job.label = "archive";
    job.case_id = case_id;
    job.error_prefix = "Failed to process archive: ";
    // Capturing `kept` by value keeps the saved ZIP, its directory and the write session alive
    // until the job's body is destroyed, long after this handler has returned.
    job.body = [&services, kept](const std::string& id) {
      auto& jobs = services.jobs.registry();
      jobs.update_job_progress(id, "Extracting the archive\u2026");
      return index_archive(services, *kept,
                           [&jobs, &id](std::size_t done, std::size_t total, std::size_t chunks) {
                             // The references to `jobs` and `id` hold because index_archive
                             // finishes before the body that owns them returns.
                             jobs.update_job_progress(id, progress_text(done, total, chunks));
                           });
    };
    const std::string job_id = services.jobs.start(std::move(job));
    // Uses the request's case_id, since the job and its copy were moved away above.
    logging::app().info("Started background archive job {} for case {}", job_id, case_id);
    return Reply::json(pending_job_reply(job_id));
  };
}

platform::http::Handler list_case_documents(const core::Services& services) {
  return [&services](const Arguments& args) {
    const std::string& case_id = args.text("case_id");
    Json documents = Json::array();
    for (const auto& d : services.cases.list_documents(case_id)) {
      Json entry;
      entry["source"] = d.source;
      entry["format"] = d.format;
      entry["chunks"] = d.chunks;
      entry["characters"] = d.characters;
      entry["sha256"] = d.sha256;
      entry["ingested_at"] = iso8601_utc(d.ingested_at_ms);
      documents.push_back(std::move(entry));
    }
    Json out;
    out["case_id"] = case_id;
    out["documents"] = std::move(documents);
    return Reply::json(std::move(out));
  };
}

platform::http::Handler delete_case_document(const core::Services& services) {
  return [&services](const Arguments& args) {
    const std::string& case_id = args.text("case_id");
    const std::string& source = args.text("source");
    // The number reported by the store goes into the reply as it is, so a client can see how much
    // was removed.
    const std::size_t chunks = services.cases.delete_document(case_id, source);
    Json out;
    out["message"] = "Document deleted";
    out["case_id"] = case_id;
    out["source"] = source;
    out["chunks"] = chunks;
    return Reply::json(std::move(out));
  };
}

platform::http::Handler api_delete_case_index(const core::Services& services) {
  return [&services](const Arguments& args) {
    const std::string& case_id = args.text("case_id");
    services.cases.delete_case_collection(case_id);
    Json out;
    out["message"] = "Index deleted";
    out["case_id"] = case_id;
    return Reply::json(std::move(out));
  };
}

// case_id may be absent; the optional is handed on as it is, and the store decides what to
// describe.
platform::http::Handler api_describe_index(const core::Services& services) {
  return [&services](const Arguments& args) {
    return Reply::json(services.cases.describe(args.optional_text("case_id")));
  };
}

}  // namespace verquill::advisors::retrieval
