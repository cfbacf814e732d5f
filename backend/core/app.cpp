#include "backend/core/app.h"

#include "backend/advisors/advisors.h"
#include "backend/core/errors.h"
#include "backend/core/identifiers.h"
#include "backend/core/routes.h"
#include "backend/logging.h"

namespace verquill::core {

using platform::http::Arguments;
using platform::http::HttpError;
using platform::http::Json;
using platform::http::ParamSource;
using platform::http::Reply;
using platform::http::Route;

namespace {

// Checks the route's identifier parameters (case_id, case_ids, source, document_id) before its
// handler runs; core::InvalidIdentifier names a refused one.
Route with_identifier_checks(Route route, std::size_t max_length) {
  std::vector<platform::http::ParamSpec> checked;
  for (const auto& param : route.params) {
    if (identifiers::is_identifier_parameter(param.name)) checked.push_back(param);
  }
  if (checked.empty()) return route;
  route.handler = [handler = std::move(route.handler), checked = std::move(checked),
                   max_length](const Arguments& args) {
    for (const auto& param : checked) {
      if (param.source == ParamSource::QueryList || param.source == ParamSource::FormList) {
        for (const auto& value : args.list(param.name)) {
          identifiers::check_identifier(param.name, value, max_length);
        }
      } else if (const auto value = args.optional_text(param.name)) {
        identifiers::check_identifier(param.name, *value, max_length);
      }
    }
    return handler(args);
  };
  return route;
}

// The reply to one of the service's own failures: its status, what() as the detail, and what
// else its kind tells the client (where a query stops parsing).
Reply reply_for(const DomainError& error) {
  Json body{{"detail", error.what()}};
  if (const auto* query = dynamic_cast<const InvalidQuery*>(&error)) {
    body["position"] = query->position();
  }
  return Reply::json(std::move(body), status_of(error));
}

// The route with every failure turned into its reply: the service's own with their status, any
// other as the declaration says (logged with its stack trace) or, without a declaration, left to
// the server.
Route with_replies_for_failures(ServiceRoute declared) {
  Route route = std::move(declared.route);
  route.handler = [handler = std::move(route.handler),
                   on_failure = std::move(declared.on_failure)](const Arguments& args) {
    try {
      return handler(args);
    } catch (const DomainError& e) {
      return reply_for(e);
    } catch (const HttpError&) {
      throw;
    } catch (...) {
      if (!on_failure) throw;
      const FailureReport report = on_failure(args, logging::current_failure_message());
      if (report.trace_apart) {
        logging::app().error("{}", report.log);
        logging::app().error("{}", logging::current_failure_report());
      } else {
        logging::log_failure(logging::app(), report.log);
      }
      throw HttpError(500, report.detail);
    }
  };
  return route;
}

}  // namespace

App create_app(const Services& services) {
  const auto& s = services.settings;
  App app;
  app.info = {"Verquill", "Verquill API on " + s.LLM_MODEL + " (Modular Architecture)",
              s.VERQUILL_VERSION};
  // The description itself stays as it is; the case team's web application is linked under it.
  app.info.link_url = "/app/";
  app.info.link_text =
      "Case workspace: the web application for the case team (cases, documents, "
      "questions, PII analyses)";

  app.routes.add(Route{.method = "GET",
                       .path = "/api/version",
                       .handler_name = "get_version",
                       .handler =
                           [version = s.VERQUILL_VERSION](const Arguments&) {
                             return Reply::json(Json{{"version", version}});
                           },
                       .tag = "System"});

  const auto max_id_length = static_cast<std::size_t>(s.MAX_ID_LENGTH);
  for (ServiceRouteGroup& group : advisors::route_groups(services)) {
    platform::http::RouteGroup mounted{group.prefix, group.tag, {}};
    for (auto& declared : group.routes) {
      declared.route = with_identifier_checks(std::move(declared.route), max_id_length);
      mounted.routes.push_back(with_replies_for_failures(std::move(declared)));
    }
    app.routes.include(mounted);
  }

  app.routes.add(
      Route{.method = "GET", .path = "/", .handler_name = "root", .handler = [](const Arguments&) {
              return Reply::redirect("/docs", 307);
            }});
  return app;
}

}  // namespace verquill::core
