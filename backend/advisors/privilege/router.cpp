/*
 * Registers one GET route, /review under /advisors/privilege. Its handler ignores the arguments
 * and returns a fixed JSON message, so the reply is the same for every request.
 */
#include "backend/advisors/privilege/router.h"

namespace verquill::advisors::privilege {

using platform::http::Json;
using platform::http::Reply;

core::ServiceRouteGroup privilege_router() {
  platform::http::Route review;
  review.method = "GET";
  review.path = "/review";
  review.summary = "Review Privilege (Placeholder)";
  review.handler_name = "review_privilege";
  review.handler = [](const platform::http::Arguments&) {
    return Reply::json(Json{{"message", "Privilege Advisor implementation pending"}});
  };
  return {"/advisors/privilege", "Privilege Advisor", {{std::move(review)}}};
}

}  // namespace verquill::advisors::privilege
