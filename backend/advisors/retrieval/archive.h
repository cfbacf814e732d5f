#pragma once
// Archives of case documents and the documents of a case one by one. An archive (a ZIP of any
// layout) is indexed document by document: every file at any folder depth, hidden files and
// "__MACOSX/" aside, each under its path inside the archive as source. A document stored
// already with the same fingerprint is not embedded again; one that cannot be read is reported
// without failing the others.
#include "backend/core/services.h"
#include "http/routes.h"

namespace verquill::advisors::retrieval {

// POST /store_archive/ (form case_id, file archive): indexes the archive and replies
// {message, case_id, files_indexed, total_chunks, documents: [{source, format, status, chunks,
// detail}]}. Extracts into a temporary directory under the service's scratch directory; stops
// between writes when the service stops.
platform::http::Handler store_archive(const core::Services& services);

// POST /start_archive/ (the same form): checks the archive, then indexes it as a background job
// on the service's job executor; replies {job_id, status: "pending"}. The job reports
// "Indexed k/N documents, T chunks…" as it goes and ends with store_archive's reply.
platform::http::Handler start_archive(const core::Services& services);

// GET /documents/?case_id=C: {case_id, documents: [{source, format, chunks, characters, sha256,
// ingested_at}]} sorted by source; 404 when the case has no collection.
platform::http::Reply list_case_documents(const platform::http::Arguments& args);

// POST /delete_document/ (form case_id, source): removes every chunk of the document;
// {message, case_id, source, chunks}; 404 when the case or the document is not there.
platform::http::Reply delete_case_document(const platform::http::Arguments& args);

}  // namespace verquill::advisors::retrieval
