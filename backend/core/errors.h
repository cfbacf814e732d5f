#pragma once
// The service's own failures that reach a client as an answer of their own. The route layer
// (backend/core/app.cpp) maps each to its status and detail; a job that ends with one fails
// with its message. Code that turns other failures into its own error replies lets these pass.
//
// Thread safety: plain values.
#include <stdexcept>
#include <stop_token>
#include <string>

namespace verquill::core {

class DomainError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The case was deleted while a write to it was under way; the write did not happen.
class CaseDeleted : public DomainError {
 public:
  explicit CaseDeleted(const std::string& case_id)
      : DomainError("Case " + case_id + " was deleted during ingestion") {}
};

// The service is stopping and the work was cancelled before it finished.
class ServiceStopping : public DomainError {
 public:
  ServiceStopping() : DomainError("Service stopping") {}
};

// No room for another background job: as many jobs as allowed wait already.
class JobQueueFull : public DomainError {
 public:
  JobQueueFull() : DomainError("Too many background jobs are waiting; try again later") {}
};

// The database that keeps the cases or the jobs cannot be reached now (down, restarting,
// failing over); what was asked did not happen, or, for a write whose commit was not confirmed,
// may have. Worth asking again shortly.
class StoreUnavailable : public DomainError {
 public:
  StoreUnavailable() : DomainError("The database is unavailable; try again shortly") {}
};

// A case without a collection (nothing was ever stored for it, or its index was deleted).
class CaseNotFound : public DomainError {
 public:
  explicit CaseNotFound(const std::string& case_id)
      : DomainError("Case " + case_id + " has no index") {}
};

// A case's index holds no document under that source.
class DocumentNotFound : public DomainError {
 public:
  DocumentNotFound(const std::string& case_id, const std::string& source)
      : DomainError("Document " + source + " not found in case " + case_id) {}
};

// A document the service cannot turn into text: what() names the document and the reason.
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

// A file in a format the service reads, that cannot be read: corrupt, encrypted, truncated.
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

// Long-running work calls this between its steps (model calls, batches).
inline void throw_if_stopping(const std::stop_token& stop) {
  if (stop.stop_requested()) throw ServiceStopping();
}

}  // namespace verquill::core
