#pragma once
// The advisors' route groups, in the order they are mounted.
#include <vector>

#include "http/routes.h"

namespace verquill::advisors {

std::vector<platform::http::RouteGroup> route_groups();

// Handler of a route whose advisor is not built yet: 501 {"detail": "Not implemented"}.
platform::http::Reply not_implemented(const platform::http::Arguments&);

}  // namespace verquill::advisors
