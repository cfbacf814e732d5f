#include "backend/core/app.h"

#include "backend/advisors/advisors.h"
#include "backend/core/errors.h"
#include "backend/core/identifiers.h"
#include "backend/settings.h"

namespace verquill::core {

using platform::http::Arguments;
using platform::http::HttpError;
using platform::http::Json;
using platform::http::ParamSource;
using platform::http::Reply;
using platform::http::Route;
using platform::http::RouteGroup;

namespace {

// The route with its identifier parameters (case_id, case_ids, source, document_id) checked
// before its handler runs; a refused one answers 422 naming the parameter. Routes without such
// parameters are left as they are.
Route with_identifier_checks(Route route, std::size_t max_length) {
  std::vector<platform::http::ParamSpec> checked;
  for (const auto& param : route.params) {
    if (identifiers::is_identifier_parameter(param.name)) checked.push_back(param);
  }
  if (checked.empty()) return route;
  route.handler = [handler = std::move(route.handler), checked = std::move(checked),
                   max_length](const Arguments& args) {
    try {
      for (const auto& param : checked) {
        if (param.source == ParamSource::QueryList) {
          for (const auto& value : args.list(param.name)) {
            identifiers::check_identifier(param.name, value, max_length);
          }
        } else if (const auto value = args.optional_text(param.name)) {
          identifiers::check_identifier(param.name, *value, max_length);
        }
      }
    } catch (const identifiers::InvalidIdentifier& e) {
      throw HttpError(422, e.what());
    }
    return handler(args);
  };
  return route;
}

// The route with the service's own failures (core/errors.h) answered with their status:
// 404 for a case or a document that is not there, 409 for a case deleted under a write, 422 for
// a document that cannot be turned into text, 503 for a full job queue, a stopping service or a
// database that cannot be reached (PostgreSQL store).
Route with_domain_errors(Route route) {
  route.handler = [handler = std::move(route.handler)](const Arguments& args) {
    try {
      return handler(args);
    } catch (const CaseNotFound& e) {
      throw HttpError(404, e.what());
    } catch (const DocumentNotFound& e) {
      throw HttpError(404, e.what());
    } catch (const CaseDeleted& e) {
      throw HttpError(409, e.what());
    } catch (const DocumentError& e) {
      throw HttpError(422, e.what());
    } catch (const JobQueueFull& e) {
      throw HttpError(503, e.what());
    } catch (const ServiceStopping& e) {
      throw HttpError(503, e.what());
    } catch (const StoreUnavailable& e) {
      throw HttpError(503, e.what());
    }
  };
  return route;
}

}  // namespace

App create_app(const Services& services) {
  const auto& s = settings::get();
  App app;
  app.info = {"Verquill", "Verquill API on " + s.LLM_MODEL + " (Modular Architecture)",
              s.VERQUILL_VERSION};
  // The description itself stays as it is; the case team's web application is linked under it.
  app.info.link_url = "/app/";
  app.info.link_text =
      "Case workspace: the web application for the case team (cases, documents, "
      "questions, PII analyses)";

  app.routes.add(
      Route{.method = "GET",
            .path = "/api/version",
            .handler_name = "get_version",
            .handler =
                [](const Arguments&) {
                  return Reply::json(Json{{"version", settings::get().VERQUILL_VERSION}});
                },
            .tag = "System"});

  const auto max_id_length = static_cast<std::size_t>(s.MAX_ID_LENGTH);
  for (RouteGroup group : advisors::route_groups(services)) {
    for (auto& route : group.routes) {
      route = with_domain_errors(with_identifier_checks(std::move(route), max_id_length));
    }
    app.routes.include(group);
  }

  app.routes.add(
      Route{.method = "GET", .path = "/", .handler_name = "root", .handler = [](const Arguments&) {
              return Reply::redirect("/docs", 307);
            }});
  return app;
}

}  // namespace verquill::core
