#pragma once
// The case team's web application (built from web/ during the build), embedded in the
// executable and served at /app/. Immutable data: safe from any thread.
#include <string_view>

#include "http/openapi.h"

namespace verquill::web {

// The application's file by name ("index.html", "app.js", "app.css"), or an asset with empty
// content when there is none of that name.
platform::http::Asset app_file(std::string_view name);

}  // namespace verquill::web
