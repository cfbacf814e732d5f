#pragma once
// Retrieval advisor routes: questions over cases, ingestion of documents, index management and
// question jobs.
#include "backend/core/services.h"
#include "http/routes.h"

namespace verquill::advisors::retrieval {

platform::http::RouteGroup rag_router(const core::Services& services);

}  // namespace verquill::advisors::retrieval
