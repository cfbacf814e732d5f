#pragma once
// Ingestion and index endpoints of the retrieval advisor: store one document, a text, or a ZIP
// archive of text files in a case collection; delete and describe collections.
#include "backend/core/services.h"
#include "http/routes.h"

namespace verquill::advisors::retrieval {

platform::http::Reply store_document(const platform::http::Arguments& args);
platform::http::Reply store_content(const platform::http::Arguments& args);
// Extracts into a temporary directory under the service's scratch directory; stops between
// batches when the service stops.
platform::http::Handler store_zip_texts(const core::Services& services);
platform::http::Reply api_delete_case_index(const platform::http::Arguments& args);
platform::http::Reply api_describe_index(const platform::http::Arguments& args);

}  // namespace verquill::advisors::retrieval
