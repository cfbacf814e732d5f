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

  Route version;
  version.method = "GET";
  version.path = "/api/version";
  version.handler_name = "get_version";
  version.tag = "System";
  version.handler = [](const Arguments&) {
    return Reply::json(Json{{"version", settings::get().VERQUILL_VERSION}});
  };
  app.routes.add(std::move(version));

  for (const auto& group : advisors::route_groups()) app.routes.include(group);

  Route root;
  root.method = "GET";
  root.path = "/";
  root.handler_name = "root";
  root.handler = [](const Arguments&) { return Reply::redirect("/docs", 307); };
  app.routes.add(std::move(root));
  return app;
}

}  // namespace verquill::core
