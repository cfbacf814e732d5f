#include "backend/core/app.h"

#include "backend/advisors/advisors.h"
#include "backend/settings.h"

namespace verquill::core {

using platform::http::Arguments;
using platform::http::Json;
using platform::http::Reply;
using platform::http::Route;

App create_app() {
  const auto& s = settings::get();
  App app;
  app.info = {"Verquill", "Verquill API on " + s.LLM_MODEL + " (Modular Architecture)",
              s.VERQUILL_VERSION};

  app.routes.add(Route{.method = "GET",
                       .path = "/api/version",
                       .handler_name = "get_version",
                       .handler =
                           [](const Arguments&) {
                             return Reply::json(Json{{"version", settings::get().VERQUILL_VERSION}});
                           },
                       .tag = "System"});

  for (const auto& group : advisors::route_groups()) app.routes.include(group);

  app.routes.add(Route{.method = "GET",
                       .path = "/",
                       .handler_name = "root",
                       .handler = [](const Arguments&) { return Reply::redirect("/docs", 307); }});
  return app;
}

}  // namespace verquill::core
