#pragma once
// The PII analyses as background jobs on the service's job executor.
#include <nlohmann/json.hpp>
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

// The body of a job: runs the action's analysis of the case, posting its progress texts to the
// job; its reply, with which the executor completes the job.
nlohmann::ordered_json _run_pii_action(const core::Services& services, const std::string& job_id,
                                       const std::string& action, const std::string& case_id);

}  // namespace verquill::advisors::pii
