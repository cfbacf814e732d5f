/*
 * Runs the PII analyses as background jobs. The start handler checks the action, queues the work
 * and answers at once with the job id. The queued body later runs the matching analysis, which
 * posts its progress under that id, and records the outcome in the job registry.
 */
#include "backend/advisors/pii/jobs.h"

#include "backend/advisors/advisors.h"
#include "backend/advisors/pii/analyses.h"
#include "backend/core/errors.h"
#include "backend/core/jobs.h"
#include "backend/logging.h"

namespace verquill::advisors::pii {

using platform::http::HttpError;

bool is_pii_action(const std::string& action) {
  return action == "detect" || action == "average_pii_doc" || action == "richness";
}

platform::http::Handler start_pii_job(const core::Services& services) {
  // `jobs` is captured by reference, so the executor must outlive this handler; the stop token is
  // copied.
  return [&jobs = services.jobs, stop = services.stopping](const platform::http::Arguments& args) {
    const std::string& action = args.text("action");
    const std::string& case_id = args.text("case_id");
    // Must come before the job starts: _run_pii_action treats any action other than the first two
    // as "richness".
    if (!is_pii_action(action)) {
      throw HttpError(400, "action must be one of ['detect', 'average_pii_doc', 'richness']");
    }
    // Copies action and case_id, which are references into the request's arguments, because the
    // job can run after the request has ended.
    const std::string job_id = jobs.start([action, case_id, stop](const std::string& id) {
      _run_pii_action(id, action, case_id, stop);
    });
    logging::app().info("Started background job {} for action={} case_id={}", job_id, action,
                        case_id);
    return platform::http::Reply::json(pending_job_reply(job_id));
  };
}

void _run_pii_action(const std::string& job_id, const std::string& action,
                     const std::string& case_id, const std::stop_token& stop) {
  try {
    Json result;
    if (action == "detect") {
      result = detect_pii(case_id, job_id, stop);
    } else if (action == "average_pii_doc") {
      result = average_pii_per_document(case_id, job_id, stop);
    } else {
      result = pii_dataset_richness(case_id, job_id, stop);
    }
    core::jobs::complete_job(job_id, std::move(result));
    logging::app().info("Job {} ({}) completed for case {}", job_id, action, case_id);
  } catch (const HttpError& error) {
    // Stores only the error's detail; the HTTP status is not kept in the job.
    core::jobs::fail_job(job_id, error.detail());
    logging::app().warn("Job {} ({}) failed: {}", job_id, action, error.detail());
  } catch (const core::DomainError&) {
    throw;  // the executor fails the job with its message
  } catch (...) {
    const std::string e = logging::current_failure_message();
    core::jobs::fail_job(job_id, e);
    logging::log_failure(logging::app(),
                         "Job " + job_id + " (" + action + ") failed unexpectedly: " + e);
  }
}

}  // namespace verquill::advisors::pii
