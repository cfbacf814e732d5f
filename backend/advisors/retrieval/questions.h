#pragma once
// Question endpoints of the retrieval advisor: a question over one case or several, answered in
// the reply or as a background job.
#include "http/routes.h"

namespace verquill::advisors::retrieval {

platform::http::Reply ask_question(const platform::http::Arguments& args);
platform::http::Reply ask_question_multi(const platform::http::Arguments& args);
platform::http::Reply start_question_job(const platform::http::Arguments& args);

}  // namespace verquill::advisors::retrieval
