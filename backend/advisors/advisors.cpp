/*
 * Collects the route groups of the advisors into one list and supplies the handlers and reply
 * their routes share: the lookup of a background job, the pending answer of a start route and the
 * 501 of a route not yet built.
 */
#include "backend/advisors/advisors.h"

#include "backend/core/jobs.h"

#include "backend/advisors/pii/router.h"
#include "backend/advisors/privilege/router.h"
#include "backend/advisors/retrieval/router.h"
#include "backend/advisors/smoking_gun/router.h"

namespace verquill::advisors {

std::vector<platform::http::RouteGroup> route_groups(const core::Services& services) {
  return {retrieval::rag_router(services), pii::pii_router(services), privilege::privilege_router(),
          smoking_gun::smoking_gun_router()};
}

platform::http::Reply job_status(const platform::http::Arguments& args) {
  const std::string& job_id = args.text("job_id");
  auto reply = core::jobs::get_job(job_id);
  // An unknown id and an expired one both come back empty from the registry, so one 404 covers
  // both.
  if (!reply) throw platform::http::HttpError(404, "Job " + job_id + " not found or expired");
  return platform::http::Reply::json(std::move(*reply));
}

platform::http::Json pending_job_reply(const std::string& job_id) {
  platform::http::Json reply = platform::http::Json::object();
  reply["job_id"] = job_id;
  reply["status"] = "pending";
  return reply;
}

platform::http::Reply not_implemented(const platform::http::Arguments&) {
  throw platform::http::HttpError(501, "Not implemented");
}

}  // namespace verquill::advisors
