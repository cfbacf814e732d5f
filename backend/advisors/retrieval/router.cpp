/*
 * Declares the HTTP surface of the retrieval advisor as a table of routes. Each entry joins a
 * method, a path and typed parameters to a handler made by the question or ingestion code, and
 * many add a rule that words the failure reply. The parameter names form a contract with the
 * handlers, which fetch their arguments by the same strings, so a name must be changed in both
 * places.
 */
#include "backend/advisors/retrieval/router.h"

#include "backend/advisors/advisors.h"
#include "backend/advisors/retrieval/ingest.h"
#include "backend/advisors/retrieval/questions.h"

namespace verquill::advisors::retrieval {

using core::fixed_detail;
using core::message_detail;
using core::ServiceRoute;
using platform::http::ParamSource;
using platform::http::Runs;

// Calls each handler factory once per route while the table is built. The handlers keep a
// reference to `services`, so it must outlive the returned group and any copy of its handlers.
core::ServiceRouteGroup rag_router(const core::Services& services) {
  // Short names for where a parameter is read from. In the table the GET routes take theirs from
  // the query string and the POST routes from form fields and file parts.
  const auto query = ParamSource::Query;
  const auto form = ParamSource::FormField;
  const auto file = ParamSource::FilePart;
  // Shared by the two direct question routes, so that a failure reads the same whether one case or
  // several were asked.
  const auto question_failure = message_detail("Question failed: ");
  // The third value of a parameter says whether it is required: document_id and the case_id of
  // /describe_index/ are false, matching the handlers that read them with optional_text.
  // /store_contents/ is a second path to the store_content handler, with the same parameters and
  // failure wording, marked as not shown; a change to one entry belongs in the other too. Entries
  // that end after the endpoint description name no failure wording of their own. The two start
  // routes leave .runs at its default, as their long work is done in a job, and /status is where
  // both kinds of job are polled.
  std::vector<ServiceRoute> routes = {
      {{.method = "GET",
        .path = "/question_case/",
        .summary = "Ask Verquill (Single Case)",
        .handler_name = "ask_question",
        .handler = ask_question(services),
        .params = {{"question", query}, {"case_id", query}},
        .runs = Runs::LongRunning},
       question_failure},
      {{.method = "GET",
        .path = "/question_cases/",
        .summary = "Ask Verquill (Multiple Cases)",
        .handler_name = "ask_question_multi",
        .handler = ask_question_multi(services),
        .params = {{"question", query},
                   {"case_ids", ParamSource::QueryList, true, "List of case IDs"}},
        .runs = Runs::LongRunning},
       question_failure},
      {{.method = "POST",
        .path = "/store_document/",
        .summary = "Store a document for a case",
        .handler_name = "store_document",
        .handler = store_document(services),
        .params = {{"case_id", form}, {"document", file}, {"document_id", form, false}},
        .runs = Runs::LongRunning},
       fixed_detail("Error in store_document: ", "Failed to store document")},
      {{.method = "POST",
        .path = "/store_content/",
        .summary = "Store content text directly",
        .handler_name = "store_content",
        .handler = store_content(services),
        .params = {{"case_id", form}, {"content", form}, {"source", form}}},
       fixed_detail("Error in store_content: ", "Failed to store content")},
      {{.method = "POST",
        .path = "/store_contents/",
        .handler_name = "store_content",
        .handler = store_content(services),
        .params = {{"case_id", form}, {"content", form}, {"source", form}},
        .shown = false},
       fixed_detail("Error in store_content: ", "Failed to store content")},
      {{.method = "POST",
        .path = "/store_zip_texts/",
        .summary = "Bulk index ZIP of text files",
        .handler_name = "store_zip_texts",
        .handler = store_zip_texts(services),
        .params = {{"case_id", form}, {"zip_file", file}}},
       [](const platform::http::Arguments&, const std::string& message) {
         // The trace follows as a record of its own.
         return core::FailureReport{"Error in store_zip_texts: " + message,
                                    "Failed to process ZIP file: " + message, true};
       }},
      {{.method = "POST",
        .path = "/store_archive/",
        .summary = "Index an archive of case documents (any folder layout)",
        .handler_name = "store_archive",
        .handler = store_archive(services),
        .params = {{"case_id", form},
                   {"archive", file, true,
                    "ZIP archive; every document at any depth is indexed under its path in the "
                    "archive (hidden files and __MACOSX/ left out)"}},
        .runs = Runs::LongRunning},
       message_detail("Error in store_archive: ", "Failed to process archive: ")},
      {{.method = "POST",
        .path = "/start_archive/",
        .summary = "Index an archive of case documents as a background job",
        .handler_name = "start_archive",
        .handler = start_archive(services),
        .params = {{"case_id", form},
                   {"archive", file, true, "ZIP archive, as for store_archive; poll /status"}}},
       message_detail("Error in start_archive: ", "Failed to process archive: ")},
      {{.method = "GET",
        .path = "/documents/",
        .summary = "List the documents of a case",
        .handler_name = "list_case_documents",
        .handler = list_case_documents(services),
        .params = {{"case_id", query}}}},
      {{.method = "POST",
        .path = "/delete_document/",
        .summary = "Delete one document of a case (every chunk of it)",
        .handler_name = "delete_case_document",
        .handler = delete_case_document(services),
        .params = {{"case_id", form}, {"source", form, true, "The document's source"}}}},
      {{.method = "POST",
        .path = "/delete_case_index/",
        .summary = "Delete case index",
        .handler_name = "api_delete_case_index",
        .handler = api_delete_case_index(services),
        .params = {{"case_id", form}}},
       message_detail("Error in api_delete_case_index: ")},
      {{.method = "GET",
        .path = "/describe_index/",
        .summary = "Describe collections",
        .handler_name = "api_describe_index",
        .handler = api_describe_index(services),
        .params = {{"case_id", query, false}}},
       message_detail("Error in api_describe_index: ")},
      {{.method = "GET",
        .path = "/start",
        .summary = "Start a question job in the background",
        .handler_name = "start_question_job",
        .handler = start_question_job(services),
        .params = {{"question", query, true, "Question to ask"},
                   {"case_id", query, true, "Case ID"}}}},
      {{.method = "GET",
        .path = "/status",
        .summary = "Check status of a question job",
        .handler_name = "check_question_job_status",
        .handler = job_status(services),
        .params = {{"job_id", query, true, "Job ID returned by /start"}}}},
  };
  // The paths in the table leave out the prefix given here, so /start is reached as
  // /advisors/retrieval/start. The table is moved because it is not needed afterwards.
  return {"/advisors/retrieval", "Retrieval Advisor", std::move(routes)};
}

}  // namespace verquill::advisors::retrieval
