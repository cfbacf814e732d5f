#pragma once
// Retrieval advisor routes: questions over cases, ingestion of documents, index management and
// question jobs.
#include "http/routes.h"

namespace verquill::advisors::retrieval {

platform::http::RouteGroup rag_router();

}  // namespace verquill::advisors::retrieval
