#pragma once
// PII advisor routes: violation detection, incidents per document, dataset richness, and the
// same analyses as background jobs.
#include "backend/core/services.h"
#include "http/routes.h"

namespace verquill::advisors::pii {

platform::http::RouteGroup pii_router(const core::Services& services);

}  // namespace verquill::advisors::pii
