#pragma once
// The PII analyses as background jobs on the service's job executor.
#include <stop_token>
#include <string>

#include "backend/core/services.h"
#include "http/routes.h"

namespace verquill::advisors::pii {

// The allowed actions, in order: "detect", "average_pii_doc", "richness".
bool is_pii_action(const std::string& action);

// GET /start: queues a job and answers {"job_id", "status": "pending"}; 400 for an action that
// is not one of the three.
platform::http::Handler start_pii_job(const core::Services& services);

// The body of a job: runs the action's analysis with the job id, then completes the job with its
// reply or fails it with the error's detail (or the failure's message). Raises only
// core::DomainError (the service stopping), which the executor turns into the job's failure.
void _run_pii_action(const std::string& job_id, const std::string& action,
                     const std::string& case_id, const std::stop_token& stop);

}  // namespace verquill::advisors::pii
