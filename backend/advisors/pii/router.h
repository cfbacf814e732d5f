#pragma once
// PII advisor routes: violation detection, incidents per document, dataset richness, and the
// same analyses as background jobs.
#include "backend/core/routes.h"
#include "backend/core/services.h"

namespace verquill::advisors::pii {

core::ServiceRouteGroup pii_router(const core::Services& services);

}  // namespace verquill::advisors::pii
