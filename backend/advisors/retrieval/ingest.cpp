#include "backend/advisors/retrieval/ingest.h"

#include "backend/advisors/advisors.h"

namespace verquill::advisors::retrieval {

using platform::http::Arguments;
using platform::http::Reply;

Reply store_document(const Arguments& args) { return not_implemented(args); }
Reply store_content(const Arguments& args) { return not_implemented(args); }
Reply store_zip_texts(const Arguments& args) { return not_implemented(args); }
Reply api_delete_case_index(const Arguments& args) { return not_implemented(args); }
Reply api_describe_index(const Arguments& args) { return not_implemented(args); }

}  // namespace verquill::advisors::retrieval
