#pragma once
// Smoking-gun analysis advisor: a placeholder with a fixed reply.
#include "http/routes.h"

namespace verquill::advisors::smoking_gun {

platform::http::RouteGroup smoking_gun_router();

}  // namespace verquill::advisors::smoking_gun
