#pragma once
// The service's own failures. Domain code throws these; the route layer (backend/core/app.cpp)
// maps each kind to its status once, with what() as the reply's detail, and a background job
// that ends with one fails with what() as its error. Any other failure is unexpected: the route
// or job that met it says, in its declaration, what it logs and answers then.
//
// Thread safety: plain values.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace verquill::core {

class DomainError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 400: an argument that the route refuses ("Uploaded file must be a ZIP").
class InvalidRequest : public DomainError {
 public:
  using DomainError::DomainError;
};

// 404: a case without a collection (nothing was ever stored for it, or its index was deleted).
class CaseNotFound : public DomainError {
 public:
  explicit CaseNotFound(const std::string& case_id)
      : CaseNotFound(case_id, "Case " + case_id + " has no index") {}
  const std::string& case_id() const { return case_id_; }

 protected:
  CaseNotFound(const std::string& case_id, const std::string& message)
      : DomainError(message), case_id_(case_id) {}

 private:
  std::string case_id_;
};

// 404: a case to analyse that has nothing indexed, in the words of the analyses.
class NothingIndexed : public CaseNotFound {
 public:
  explicit NothingIndexed(const std::string& case_id)
      : CaseNotFound(case_id, "No data found for case_id '" + case_id +
                                  "'. Please index documents first.") {}
};

// 404: a case's index holds no document under that source.
class DocumentNotFound : public DomainError {
 public:
  DocumentNotFound(const std::string& case_id, const std::string& source)
      : DomainError("Document " + source + " not found in case " + case_id) {}
};

// 404: a document that has no page of that number (pages are counted from 1).
class PageNotFound : public DomainError {
 public:
  PageNotFound(const std::string& source, std::size_t page, std::size_t pages)
      : DomainError("Page " + std::to_string(page) + " not found: " + source + " has " +
                    std::to_string(pages) + (pages == 1 ? " page" : " pages")),
        page_(page),
        pages_(pages) {}
  std::size_t page() const { return page_; }
  std::size_t pages() const { return pages_; }

 private:
  std::size_t page_;
  std::size_t pages_;
};

// 404: something a request names that the service does not keep (an original, a document's
// text); what() says which and why.
class NotFound : public DomainError {
 public:
  using DomainError::DomainError;
};

// 422: an argument that is well formed but outside what it refers to (a span past the end of
// its document) or past a limit of the route (more search terms than one report takes).
class OutOfRange : public DomainError {
 public:
  using DomainError::DomainError;
};

// 422: a search query that does not parse, or is empty. what() says where and why ("at character
// 7: ..."); the reply carries the position too (code points from 1; 0: the whole query).
class InvalidQuery : public DomainError {
 public:
  InvalidQuery(std::size_t position, const std::string& message)
      : DomainError(message), position_(position) {}
  std::size_t position() const { return position_; }

 private:
  std::size_t position_;
};

// 404: a background job that does not exist, or expired.
class JobNotFound : public DomainError {
 public:
  explicit JobNotFound(const std::string& job_id)
      : DomainError("Job " + job_id + " not found or expired") {}
};

// 409: the case was deleted while a write to it was under way; the write did not happen.
class CaseDeleted : public DomainError {
 public:
  explicit CaseDeleted(const std::string& case_id)
      : DomainError("Case " + case_id + " was deleted during ingestion") {}
};

// 413: an upload past one of the service's limits (the ZIP_MAX_* settings).
class TooLarge : public DomainError {
 public:
  using DomainError::DomainError;
};

// 422: an identifier (case id, source, document id) that is refused; what() names the parameter
// and the reason, never the value.
class InvalidIdentifier : public DomainError {
 public:
  using DomainError::DomainError;
};

// 422: a document the service cannot turn into text; what() names the document and the reason.
class DocumentError : public DomainError {
 public:
  DocumentError(const std::string& source, const std::string& reason)
      : DocumentError(source, reason, source + ": " + reason) {}
  DocumentError(const std::string& source, const std::string& reason, const std::string& message)
      : DomainError(message), source_(source), reason_(reason) {}
  const std::string& source() const { return source_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string source_;
  std::string reason_;
};

// Content that is plainly not text and in none of the formats the service reads.
class DocumentUnsupported : public DocumentError {
 public:
  using DocumentError::DocumentError;
};

// A file in a format the service reads, that cannot be read: corrupt, encrypted, truncated, past
// an extraction limit.
class DocumentUnreadable : public DocumentError {
 public:
  using DocumentError::DocumentError;
};

// An uploaded document whose text cannot be extracted: encrypted, corrupt, past an extraction
// limit, or in no supported format. Nothing of it was indexed.
class UnreadableDocument : public DocumentError {
 public:
  UnreadableDocument(const std::string& file, const std::string& reason)
      : DocumentError(file, reason, "Cannot extract text from '" + file + "': " + reason) {}
};

// 500, not logged: a case whose chunks could not be read although it counts some.
class CaseUnreadable : public DomainError {
 public:
  CaseUnreadable() : DomainError("Failed to retrieve documents from the collection.") {}
};

// 501: a route whose advisor is not built yet.
class NotImplemented : public DomainError {
 public:
  NotImplemented() : DomainError("Not implemented") {}
};

// 503: no room for another background job: as many jobs as allowed wait already.
class JobQueueFull : public DomainError {
 public:
  JobQueueFull() : DomainError("Too many background jobs are waiting; try again later") {}
};

// 503: the service is stopping and the work was cancelled before it finished.
class ServiceStopping : public DomainError {
 public:
  ServiceStopping() : DomainError("Service stopping") {}
};

// 503: the database that keeps the cases or the jobs cannot be reached now (down, restarting,
// failing over); what was asked did not happen, or, for a write whose commit was not confirmed,
// may have. Worth asking again shortly.
class DatabaseUnavailable : public DomainError {
 public:
  DatabaseUnavailable() : DomainError("The database is unavailable; try again shortly") {}
};

// What an unexpected failure (one that is no DomainError) becomes where it ends a route or a
// job, given the failure's message: the ERROR line logged with the stack trace (on the lines
// after it, or with `trace_apart` as a record of its own), and the detail of the 500 reply or
// the job's error.
struct FailureReport {
  std::string log;
  std::string detail;
  bool trace_apart = false;
};
using OnFailure = std::function<FailureReport(const std::string& message)>;

// The status that the route layer answers `error` with.
int status_of(const DomainError& error);

// Long-running work calls this between its steps (model calls, batches).
inline void throw_if_stopping(const std::stop_token& stop) {
  if (stop.stop_requested()) throw ServiceStopping();
}

}  // namespace verquill::core
