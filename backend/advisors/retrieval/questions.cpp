#include "backend/advisors/retrieval/questions.h"

#include "backend/advisors/advisors.h"

namespace verquill::advisors::retrieval {

using platform::http::Arguments;
using platform::http::Reply;

Reply ask_question(const Arguments& args) { return not_implemented(args); }
Reply ask_question_multi(const Arguments& args) { return not_implemented(args); }
Reply start_question_job(const Arguments& args) { return not_implemented(args); }

}  // namespace verquill::advisors::retrieval
