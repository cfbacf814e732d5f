/*
 * Runs the question pipeline for the HTTP endpoints, either in the request's thread or as a
 * background job. Both ways pass the service's shared rag_graph and stop token to run_rag_advisor
 * and shape the final state with answer_record, so a finished job yields the same record as a
 * direct reply.
 */
#include "backend/advisors/retrieval/questions.h"

#include "backend/advisors/advisors.h"
#include "backend/advisors/retrieval/graph.h"
#include "backend/logging.h"

namespace verquill::advisors::retrieval {

using platform::http::Arguments;
using platform::http::Json;
using platform::http::Reply;

namespace {

// The answer record: {question, answer, sources}.
Json answer_record(const std::string& question, RagState&& state) {
  Json record;
  record["question"] = question;
  record["answer"] = std::move(state.answer);
  record["sources"] = std::move(state.sources);
  return record;
}

// Takes a list of cases so that both direct endpoints can use it; ask_question passes a list of
// one.
Reply answer(const core::Services& services, const std::string& question,
             const std::vector<std::string>& case_ids) {
  return Reply::json(answer_record(
      question, run_rag_advisor(services.rag_graph, question, case_ids, services.stopping)));
}

// The body of a question job, on a worker of the job executor: the answer record, with which
// the executor completes the job (or the failure, with which it fails it).
Json _run_question(const core::Services& services, const std::string& question,
                   const std::string& case_id) {
  return answer_record(question,
                       run_rag_advisor(services.rag_graph, question, {case_id}, services.stopping));
}

}  // namespace

platform::http::Handler ask_question(const core::Services& services) {
  return [&services](const Arguments& args) {
    return answer(services, args.text("question"), {args.text("case_id")});
  };
}

platform::http::Handler ask_question_multi(const core::Services& services) {
  return [&services](const Arguments& args) {
    return answer(services, args.text("question"), args.list("case_ids"));
  };
}

platform::http::Handler start_question_job(const core::Services& services) {
  return [&services](const Arguments& args) {
    // Copied rather than referenced, and captured by value below, because the job may run after
    // the request and its arguments are gone.
    const std::string question = args.text("question");
    const std::string case_id = args.text("case_id");
    core::jobs::Job job;
    job.case_id = case_id;
    job.body = [&services, question, case_id](const std::string&) {
      return _run_question(services, question, case_id);
    };
    const std::string job_id = services.jobs.start(std::move(job));
    // Logs the local case_id, which is still intact: the job held a copy of its own when it was
    // moved.
    logging::app().info("Started background question job {} for case {}", job_id, case_id);
    return Reply::json(pending_job_reply(job_id));
  };
}

}  // namespace verquill::advisors::retrieval
