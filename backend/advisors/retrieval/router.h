#pragma once
// Retrieval advisor routes: questions, ingestion, listing, deletion and description of indexes,
// and question jobs.
#include "backend/core/routes.h"
#include "backend/core/services.h"

namespace verquill::advisors::retrieval {

core::ServiceRouteGroup rag_router(const core::Services& services);

}  // namespace verquill::advisors::retrieval
