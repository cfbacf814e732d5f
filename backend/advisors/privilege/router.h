#pragma once
// Privilege review advisor: a placeholder with a fixed reply.
#include "backend/core/routes.h"

namespace verquill::advisors::privilege {

core::ServiceRouteGroup privilege_router();

}  // namespace verquill::advisors::privilege
