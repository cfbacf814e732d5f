#pragma once
// The service's routes as the advisors declare them: the HTTP route, and what a failure that is
// not one of the service's own (core/errors.h) logs and answers on that route. The route layer
// (core/app.h) answers the service's own failures with their status, the same on every route.
//
// Thread safety: plain values; the handlers and failure functions may be called from any thread.
#include <functional>
#include <string>
#include <vector>

#include "backend/core/errors.h"
#include "http/routes.h"

namespace verquill::core {

struct ServiceRoute {
  platform::http::Route route;
  // Given the request's arguments and the failure's message; none leaves an unexpected failure
  // to the server, which answers 500 on its own.
  std::function<FailureReport(const platform::http::Arguments&, const std::string& message)>
      on_failure{};
};

struct ServiceRouteGroup {
  std::string prefix;
  std::string tag;
  std::vector<ServiceRoute> routes;
};

// A failure logged as "{log_prefix}{message}" and answered with `detail` as it is.
inline std::function<FailureReport(const platform::http::Arguments&, const std::string&)>
fixed_detail(std::string log_prefix, std::string detail) {
  return [log_prefix = std::move(log_prefix), detail = std::move(detail)](
             const platform::http::Arguments&, const std::string& message) {
    return FailureReport{log_prefix + message, detail};
  };
}

// A failure logged as "{log_prefix}{message}" and answered with "{detail_prefix}{message}".
inline std::function<FailureReport(const platform::http::Arguments&, const std::string&)>
message_detail(std::string log_prefix, std::string detail_prefix = {}) {
  return [log_prefix = std::move(log_prefix), detail_prefix = std::move(detail_prefix)](
             const platform::http::Arguments&, const std::string& message) {
    return FailureReport{log_prefix + message, detail_prefix + message};
  };
}

}  // namespace verquill::core
