#pragma once
// Smoking-gun analysis advisor: a placeholder with a fixed reply.
#include "backend/core/routes.h"

namespace verquill::advisors::smoking_gun {

core::ServiceRouteGroup smoking_gun_router();

}  // namespace verquill::advisors::smoking_gun
