/*
 * Maps action names to the PII analyses and runs them as background jobs. The start handler checks
 * the action, packs the work and its failure texts into a Job, hands that to the job service and
 * answers with the new id. When the job runs, its body looks the analysis up by name and gives it
 * a progress function that writes to the registry.
 */
#include "backend/advisors/pii/jobs.h"

#include "backend/advisors/advisors.h"
#include "backend/advisors/pii/analyses.h"
#include "backend/core/errors.h"
#include "backend/logging.h"

namespace verquill::advisors::pii {

// Asks the lookup itself, so an action is allowed exactly when it has an analysis.
bool is_pii_action(const std::string& action) {
  return analysis_of(action) != nullptr;
}

Analysis analysis_of(const std::string& action) {
  if (action == "detect") return detect_pii;
  if (action == "average_pii_doc") return average_pii_per_document;
  if (action == "richness") return pii_dataset_richness;
  return nullptr;
}

core::FailureReport analysis_failure(const std::string& action, const std::string& case_id,
                                     const std::string& message) {
  if (action == "detect") {
    return {"Error detecting PII for case " + case_id + ": " + message,
            "Failed to detect PII: " + message};
  }
  if (action == "average_pii_doc") {
    return {"Error computing average PII per document for case " + case_id + ": " + message,
            "Failed to compute average PII per document: " + message};
  }
  // Any other action gets the richness texts, so callers must pass a known one.
  return {"Error computing PII richness for case " + case_id + ": " + message,
          "Failed to compute PII dataset richness: " + message};
}

Json _run_pii_action(const core::Services& services, const std::string& job_id,
                     const std::string& action, const std::string& case_id) {
  auto& jobs = services.jobs.registry();
  // The lookup gives null for an unknown action, so the action must have been checked before. The
  // lambda borrows job_id, which outlasts the analysis run inside this call.
  return analysis_of(action)(services, case_id, [&jobs, &job_id](const std::string& text) {
    jobs.update_job_progress(job_id, text);
  });
}

platform::http::Handler start_pii_job(const core::Services& services) {
  return [&services](const platform::http::Arguments& args) {
    const std::string& action = args.text("action");
    const std::string& case_id = args.text("case_id");
    if (!is_pii_action(action)) {
      throw core::InvalidRequest("action must be one of ['detect', 'average_pii_doc', 'richness']");
    }
    core::jobs::Job job;
    job.label = action;
    job.case_id = case_id;
    // The job can run after the request is over, so it copies the action and case id; the services
    // are borrowed and must outlive it.
    job.body = [&services, action, case_id](const std::string& id) {
      return _run_pii_action(services, id, action, case_id);
    };
    job.on_failure = [action, case_id](const std::string& message) {
      return analysis_failure(action, case_id, message);
    };
    const std::string job_id = services.jobs.start(std::move(job));
    logging::app().info("Started background job {} for action={} case_id={}", job_id, action,
                        case_id);
    return platform::http::Reply::json(pending_job_reply(job_id));
  };
}

}  // namespace verquill::advisors::pii
