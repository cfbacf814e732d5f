#include "backend/advisors/pii/jobs.h"

#include "backend/advisors/pii/analyses.h"
#include "backend/core/jobs.h"
#include "backend/logging.h"

namespace verquill::advisors::pii {

using platform::http::HttpError;

bool is_pii_action(const std::string& action) {
  return action == "detect" || action == "average_pii_doc" || action == "richness";
}

platform::http::Reply start_pii_job(const platform::http::Arguments& args) {
  const std::string& action = args.text("action");
  const std::string& case_id = args.text("case_id");
  if (!is_pii_action(action)) {
    throw HttpError(400, "action must be one of ['detect', 'average_pii_doc', 'richness']");
  }
  const std::string job_id = core::jobs::create_job();
  core::jobs::start_background(
      [job_id, action, case_id] { _run_pii_action(job_id, action, case_id); });
  logging::app().info("Started background job {} for action={} case_id={}", job_id, action,
                      case_id);
  Json reply = Json::object();
  reply["job_id"] = job_id;
  reply["status"] = "pending";
  return platform::http::Reply::json(std::move(reply));
}

void _run_pii_action(const std::string& job_id, const std::string& action,
                     const std::string& case_id) {
  try {
    Json result;
    if (action == "detect") {
      result = detect_pii(case_id, job_id);
    } else if (action == "average_pii_doc") {
      result = average_pii_per_document(case_id, job_id);
    } else {
      result = pii_dataset_richness(case_id, job_id);
    }
    core::jobs::complete_job(job_id, std::move(result));
    logging::app().info("Job {} ({}) completed for case {}", job_id, action, case_id);
  } catch (const HttpError& error) {
    core::jobs::fail_job(job_id, error.detail());
    logging::app().warn("Job {} ({}) failed: {}", job_id, action, error.detail());
  } catch (...) {
    const std::string e = logging::current_failure_message();
    core::jobs::fail_job(job_id, e);
    logging::log_failure(logging::app(),
                         "Job " + job_id + " (" + action + ") failed unexpectedly: " + e);
  }
}

}  // namespace verquill::advisors::pii
