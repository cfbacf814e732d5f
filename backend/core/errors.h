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

// An uploaded document whose text cannot be extracted: encrypted, corrupt, past an extraction
// limit, or in no supported format. Nothing of it was indexed.
class UnreadableDocument : public DomainError {
 public:
  UnreadableDocument(const std::string& file, const std::string& reason)
      : DomainError("Cannot extract text from '" + file + "': " + reason) {}
};

// Long-running work calls this between its steps (model calls, batches).
inline void throw_if_stopping(const std::stop_token& stop) {
  if (stop.stop_requested()) throw ServiceStopping();
}

}  // namespace verquill::core
