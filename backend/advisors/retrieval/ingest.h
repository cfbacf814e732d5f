#pragma once
// Ingestion, listing and deletion endpoints of the retrieval advisor. Each hands its source to
// the ingestion pipeline (backend/ingestion) or its request to the case store (backend/cases) and
// only shapes the reply.
//
//   POST /store_document/     one uploaded document (and an e-mail's attachments): {message,
//                             case_id, source, chunks}
//   POST /store_content/      a text field, the same reply
//   POST /store_zip_texts/    the text files of a ZIP: {message, case_id, files_indexed,
//                             total_chunks}
//   POST /store_archive/      every document of a ZIP of any layout: {message, case_id,
//                             files_indexed, total_chunks, documents: [{source, format, status,
//                             chunks, detail}]}
//   POST /start_archive/      the same as a background job ("Indexed k/N documents, T chunks…")
//   GET  /documents/          {case_id, documents: [{source, format, chunks, characters, sha256,
//                             ingested_at}]}
//   POST /delete_document/    {message, case_id, source, chunks}
//   POST /delete_case_index/  {message, case_id}
//   GET  /describe_index/     see cases::CaseStore::describe
#include "backend/core/services.h"
#include "http/routes.h"

namespace verquill::advisors::retrieval {

platform::http::Handler store_document(const core::Services& services);
platform::http::Handler store_content(const core::Services& services);
platform::http::Handler store_zip_texts(const core::Services& services);
platform::http::Handler store_archive(const core::Services& services);
platform::http::Handler start_archive(const core::Services& services);
platform::http::Handler list_case_documents(const core::Services& services);
platform::http::Handler delete_case_document(const core::Services& services);
platform::http::Handler api_delete_case_index(const core::Services& services);
platform::http::Handler api_describe_index(const core::Services& services);

}  // namespace verquill::advisors::retrieval
