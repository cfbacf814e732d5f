#pragma once
// The PII analyses as background jobs on the service's job executor.
#include <string>

#include "backend/core/services.h"
#include "http/routes.h"

namespace verquill::advisors::pii {

// The allowed actions, in order: "detect", "average_pii_doc", "richness".
bool is_pii_action(const std::string& action);

// GET /start: queues a job and answers {"job_id", "status": "pending"}; core::InvalidRequest for
// an action that is not one of the three. The job posts the analysis's progress texts and ends
// "done" with its reply, or "error" with its failure's detail.
platform::http::Handler start_pii_job(const core::Services& services);

}  // namespace verquill::advisors::pii
