/*
 * Declares the HTTP routes of the PII advisor and ties each to its handler. The three analyses
 * share one signature, so a single adapter turns each into a handler that runs within the request
 * and replies with its JSON. The other two routes start an analysis as a job and report on it by
 * id, so a client calls /start first and passes the id it returns to /status.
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

using Analysis = Json (*)(const std::string&, const std::optional<std::string>&,
                          const std::stop_token&);

// An analysis answered within the request, with the optional hidden job id.
platform::http::Handler answer(Analysis analysis, const core::Services& services) {
  // Copies the function pointer and the stop token into the handler, which therefore keeps no
  // reference to `services` after this function returns.
  return [analysis, stop = services.stopping](const Arguments& args) {
    return platform::http::Reply::json(
        analysis(args.text("case_id"), args.optional_text("job_id"), stop));
  };
}

}  // namespace

platform::http::RouteGroup pii_router(const core::Services& services) {
  const auto query = ParamSource::Query;
  // Shared by the three analysis routes; /start leaves it out, and /status declares a job_id of
  // its own that is required.
  const ParamSpec job_id{"job_id", query, false, "Internal: job ID for progress tracking", true};
  // Designated initialisers must follow the member order of Route. /start and /status leave `runs`
  // at its default.
  std::vector<Route> routes = {
      {.method = "GET",
       .path = "/detect",
       .summary = "Detect PII Violations",
       .handler_name = "detect_pii",
       .handler = answer(detect_pii, services),
       .params = {{"case_id", query, true, "Case ID to analyze for PII"}, job_id},
       .runs = Runs::LongRunning},
      {.method = "GET",
       .path = "/average_pii_doc",
       .summary = "Average PII Incidents Per Document",
       .handler_name = "average_pii_per_document",
       .handler = answer(average_pii_per_document, services),
       .params = {{"case_id", query, true, "Case ID to compute average PII incidents per document"},
                  job_id},
       .runs = Runs::LongRunning},
      {.method = "GET",
       .path = "/richness",
       .summary = "PII Dataset Richness Analysis",
       .handler_name = "pii_dataset_richness",
       .handler = answer(pii_dataset_richness, services),
       .params = {{"case_id", query, true, "Case ID to analyse for PII dataset richness"}, job_id},
       .runs = Runs::LongRunning},
      {.method = "GET",
       .path = "/start",
       .summary = "Start a PII analysis job in the background",
       .handler_name = "start_pii_job",
       .handler = start_pii_job(services),
       .params = {{"action", query, true, "One of: detect, average_pii_doc, richness"},
                  {"case_id", query, true, "Case ID to analyze"}}},
      {.method = "GET",
       .path = "/status",
       .summary = "Check status of a PII analysis job",
       .handler_name = "check_pii_job_status",
       .handler = job_status,
       .params = {{"job_id", query, true, "Job ID returned by /start"}}},
  };
  return {"/advisors/pii", "PII Advisor", std::move(routes)};
}

}  // namespace verquill::advisors::pii
