#pragma once
// The HTTP application: metadata, the system routes and every advisor's route group, in the
// order they are mounted.
#include "backend/core/services.h"
#include "http/openapi.h"
#include "http/routes.h"

namespace verquill::core {

struct App {
  platform::http::ApiInfo info;
  platform::http::RouteTable routes;
};

// Assembles the application: "/api/version", the advisors' groups (retrieval, PII, privilege,
// smoking gun), then "/". The advisors' routes use `services`, which must outlive the
// application. This is the one place where failures become replies:
// - every route that takes an identifier (case_id, case_ids, source, document_id) has it checked
//   before its handler runs (core/identifiers.h): one refused answers 422 naming the parameter;
// - the service's own failures (core/errors.h) are answered with their status (status_of) and
//   their message as the detail;
// - any other failure is logged and answered as the route's declaration says (core/routes.h).
App create_app(const Services& services);

}  // namespace verquill::core
