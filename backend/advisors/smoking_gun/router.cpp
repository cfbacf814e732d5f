/*
 * Serves a single GET route, /analyze under the /advisors/smoking_gun prefix. The handler ignores
 * its arguments and answers each request with the same fixed JSON message, so no service or stored
 * case is touched.
 */
#include "backend/advisors/smoking_gun/router.h"

namespace verquill::advisors::smoking_gun {

using platform::http::Json;
using platform::http::Reply;

core::ServiceRouteGroup smoking_gun_router() {
  platform::http::Route analyze;
  analyze.method = "GET";
  analyze.path = "/analyze";
  analyze.summary = "Analyze for Smoking Gun (Placeholder)";
  analyze.handler_name = "analyze_smoking_gun";
  analyze.handler = [](const platform::http::Arguments&) {
    return Reply::json(Json{{"message", "Smoking Gun Advisor implementation pending"}});
  };
  return {"/advisors/smoking_gun", "Smoking Gun Advisor", {{std::move(analyze)}}};
}

}  // namespace verquill::advisors::smoking_gun
