#pragma once
// Question endpoints of the retrieval advisor: a question over one case or several, answered in
// the reply or as a background job on the service's job executor.
#include "backend/core/services.h"
#include "http/routes.h"

namespace verquill::advisors::retrieval {

// The handlers, bound to the service's objects.
platform::http::Handler ask_question(const core::Services& services);
platform::http::Handler ask_question_multi(const core::Services& services);
platform::http::Handler start_question_job(const core::Services& services);

}  // namespace verquill::advisors::retrieval
