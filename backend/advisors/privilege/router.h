#pragma once
// Privilege review advisor: a placeholder with a fixed reply.
#include "http/routes.h"

namespace verquill::advisors::privilege {

platform::http::RouteGroup privilege_router();

}  // namespace verquill::advisors::privilege
