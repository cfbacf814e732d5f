#pragma once
// The OpenAPI 3 description generated from the route table, and the interactive documentation
// page (Swagger UI, whose assets are embedded in the executable) that reads it.
#include <string>
#include <string_view>

#include "http/routes.h"

namespace platform::http {

struct ApiInfo {
  std::string title;
  std::string description;
  std::string version;
  // Requests need a bearer key: the description declares the scheme, so the documentation page
  // offers "Authorize" and sends the key with its requests.
  bool bearer_auth = false;
  // A link shown under the description (the description's external documentation), for
  // instance to a page for the people who are not developers. None when `link_url` is empty.
  std::string link_url{};
  std::string link_text{};
};

// Every shown route with its method, path, tag, summary and parameters; hidden routes and hidden
// parameters are left out.
Json openapi_document(const RouteTable& table, const ApiInfo& info);

// The HTML of the documentation page: loads the assets from `assets_prefix` and the description
// from `openapi_url`.
std::string docs_page(const std::string& title, const std::string& openapi_url,
                      const std::string& assets_prefix);

struct Asset {
  std::string_view content;
  std::string_view content_type;
};

// An embedded documentation asset by file name ("swagger-ui.css", "swagger-ui-bundle.js"), or an
// asset with empty content when there is none of that name.
Asset docs_asset(std::string_view name);

}  // namespace platform::http
