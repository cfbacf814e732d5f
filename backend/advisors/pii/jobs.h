#pragma once
// The PII analyses as background jobs.
#include <string>

#include "http/routes.h"

namespace verquill::advisors::pii {

// The allowed actions, in order: "detect", "average_pii_doc", "richness".
bool is_pii_action(const std::string& action);

// GET /start: creates a job, starts its thread and answers {"job_id", "status": "pending"};
// 400 for an action that is not one of the three.
platform::http::Reply start_pii_job(const platform::http::Arguments& args);

// The body of a job's thread: runs the action's analysis with the job id, then completes the job
// with its reply or fails it with the error's detail (or the failure's message). Never raises.
void _run_pii_action(const std::string& job_id, const std::string& action,
                     const std::string& case_id);

}  // namespace verquill::advisors::pii
