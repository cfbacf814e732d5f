#pragma once
// Question endpoints of the retrieval advisor: a question over one case or several, answered in
// the reply or as a background job on the service's job executor. Each reply is the answer
// record {question, answer, sources}.
#include "backend/core/services.h"
#include "http/routes.h"

namespace verquill::advisors::retrieval {

platform::http::Handler ask_question(const core::Services& services);
platform::http::Handler ask_question_multi(const core::Services& services);
// Queues the question as a job and answers {job_id, status: "pending"}; the job ends "done" with
// the answer record, or "error" with the failure's message.
platform::http::Handler start_question_job(const core::Services& services);

}  // namespace verquill::advisors::retrieval
