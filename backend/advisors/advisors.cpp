/*
 * Collects the advisors' route groups and builds the two replies their job routes share, one for a
 * job just queued and one for a job looked up by its id.
 */
#include "backend/advisors/advisors.h"

#include "backend/advisors/pii/router.h"
#include "backend/advisors/privilege/router.h"
#include "backend/advisors/retrieval/router.h"
#include "backend/advisors/smoking_gun/router.h"
#include "backend/core/errors.h"

namespace verquill::advisors {

std::vector<core::ServiceRouteGroup> route_groups(const core::Services& services) {
  return {retrieval::rag_router(services), pii::pii_router(services), privilege::privilege_router(),
          smoking_gun::smoking_gun_router()};
}

platform::http::Handler job_status(const core::Services& services) {
  // The handler holds a reference to services.jobs, not a copy, so the services must outlive it;
  // args belong to the single request.
  return [&jobs = services.jobs](const platform::http::Arguments& args) {
    const std::string& job_id = args.text("job_id");
    auto reply = jobs.registry().get_job(job_id);
    if (!reply) throw core::JobNotFound(job_id);
    return platform::http::Reply::json(std::move(*reply));
  };
}

platform::http::Json pending_job_reply(const std::string& job_id) {
  platform::http::Json reply = platform::http::Json::object();
  reply["job_id"] = job_id;
  reply["status"] = "pending";
  return reply;
}

}  // namespace verquill::advisors
