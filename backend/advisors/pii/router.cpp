/*
 * Lays out the GET routes under /advisors/pii. Three of them run an analysis within the request
 * and share analysis_route, which binds an action name to its analysis and to the reply for a
 * failure. The /start and /status routes take their handlers from start_pii_job and job_status and
 * give no failure function here.
 */
#include "backend/advisors/pii/router.h"

#include "backend/advisors/advisors.h"
#include "backend/advisors/pii/analyses.h"
#include "backend/advisors/pii/jobs.h"

namespace verquill::advisors::pii {

using platform::http::Arguments;
using platform::http::ParamSource;
using platform::http::ParamSpec;
using platform::http::Route;
using platform::http::Runs;

namespace {

// The action's analysis answered within the request. A job id given (hidden parameter) receives
// its progress texts.
core::ServiceRoute analysis_route(Route route, const std::string& action,
                                  const core::Services& services) {
  // Looked up once, when the route is built, so requests do no lookup by name.
  const Analysis analysis = analysis_of(action);
  // `services` is held by reference and must outlive the routes.
  route.handler = [analysis, &services](const Arguments& args) {
    // Stays empty when the job id is missing or blank, so an analysis must cope with an empty
    // Progress, as pii_dataset_richness does.
    Progress progress;
    if (const auto job_id = args.optional_text("job_id"); job_id && !job_id->empty()) {
      // The id is copied so that the callback does not depend on the request's arguments.
      progress = [&jobs = services.jobs.registry(), id = *job_id](const std::string& text) {
        jobs.update_job_progress(id, text);
      };
    }
    return platform::http::Reply::json(analysis(services, args.text("case_id"), progress));
  };
  // Captures `action` by value, since the parameter's reference may not last beyond this call.
  return {std::move(route), [action](const Arguments& args, const std::string& message) {
            return analysis_failure(action, args.text("case_id"), message);
          }};
}

}  // namespace

core::ServiceRouteGroup pii_router(const core::Services& services) {
  const auto query = ParamSource::Query;
  // Optional, and shared by the three analysis routes; /status declares a job_id of its own, which
  // is required.
  const ParamSpec job_id{"job_id", query, false, "Internal: job ID for progress tracking", true};
  // The action passed last to each analysis_route is also a value that /start lists for its
  // `action` parameter, so a new or renamed action has to be changed in both places.
  std::vector<core::ServiceRoute> routes = {
      analysis_route({.method = "GET",
                      .path = "/detect",
                      .summary = "Detect PII Violations",
                      .handler_name = "detect_pii",
                      .params = {{"case_id", query, true, "Case ID to analyze for PII"}, job_id},
                      .runs = Runs::LongRunning},
                     "detect", services),
      analysis_route({.method = "GET",
                      .path = "/average_pii_doc",
                      .summary = "Average PII Incidents Per Document",
                      .handler_name = "average_pii_per_document",
                      .params = {{"case_id", query, true,
                                  "Case ID to compute average PII incidents per document"},
                                 job_id},
                      .runs = Runs::LongRunning},
                     "average_pii_doc", services),
      analysis_route(
          {.method = "GET",
           .path = "/richness",
           .summary = "PII Dataset Richness Analysis",
           .handler_name = "pii_dataset_richness",
           .params = {{"case_id", query, true, "Case ID to analyse for PII dataset richness"},
                      job_id},
           .runs = Runs::LongRunning},
          "richness", services),
      {{.method = "GET",
        .path = "/start",
        .summary = "Start a PII analysis job in the background",
        .handler_name = "start_pii_job",
        .handler = start_pii_job(services),
        .params = {{"action", query, true, "One of: detect, average_pii_doc, richness"},
                   {"case_id", query, true, "Case ID to analyze"}}}},
      {{.method = "GET",
        .path = "/status",
        .summary = "Check status of a PII analysis job",
        .handler_name = "check_pii_job_status",
        .handler = job_status(services),
        .params = {{"job_id", query, true, "Job ID returned by /start"}}}},
  };
  return {"/advisors/pii", "PII Advisor", std::move(routes)};
}

}  // namespace verquill::advisors::pii
