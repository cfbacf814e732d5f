#pragma once
// The advisors' route groups, in the order they are mounted.
#include <vector>

#include "backend/core/services.h"
#include "http/routes.h"

namespace verquill::advisors {

std::vector<platform::http::RouteGroup> route_groups(const core::Services& services);

// The status reply of the job named by the `job_id` parameter, or 404
// "Job {job_id} not found or expired". Both advisors' status routes answer from the one registry.
platform::http::Reply job_status(const platform::http::Arguments& args);

// The reply of a start route: {"job_id", "status": "pending"}.
platform::http::Json pending_job_reply(const std::string& job_id);

// Handler of a route whose advisor is not built yet: 501 {"detail": "Not implemented"}.
platform::http::Reply not_implemented(const platform::http::Arguments&);

}  // namespace verquill::advisors
