#include "backend/advisors/advisors.h"

#include "backend/advisors/pii/router.h"
#include "backend/advisors/privilege/router.h"
#include "backend/advisors/retrieval/router.h"
#include "backend/advisors/smoking_gun/router.h"

namespace verquill::advisors {

std::vector<platform::http::RouteGroup> route_groups() {
  return {retrieval::rag_router(), pii::pii_router(), privilege::privilege_router(),
          smoking_gun::smoking_gun_router()};
}

platform::http::Reply not_implemented(const platform::http::Arguments&) {
  throw platform::http::HttpError(501, "Not implemented");
}

}  // namespace verquill::advisors
