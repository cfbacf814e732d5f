#pragma once
// The advisors' route groups, in the order they are mounted, and what their routes share.
#include <string>
#include <vector>

#include "backend/core/routes.h"
#include "backend/core/services.h"
#include "http/routes.h"

namespace verquill::advisors {

std::vector<core::ServiceRouteGroup> route_groups(const core::Services& services);

// The status reply of the job named by the `job_id` parameter; core::JobNotFound when there is
// none. Both advisors' status routes answer from the one registry.
platform::http::Handler job_status(const core::Services& services);

// The reply of a start route: {"job_id", "status": "pending"}.
platform::http::Json pending_job_reply(const std::string& job_id);

}  // namespace verquill::advisors
