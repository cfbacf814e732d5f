/*
 * Maps the two documentation file names to bytes linked into the program, each with its content
 * type.
 */
#include "http/openapi.h"

extern "C" {
// C linkage keeps these names unmangled for the linker; subtracting begin from end gives the size,
// so no terminating zero is needed.
extern const char verquill_swagger_ui_bundle_js_begin[];
extern const char verquill_swagger_ui_bundle_js_end[];
extern const char verquill_swagger_ui_css_begin[];
extern const char verquill_swagger_ui_css_end[];
}

namespace platform::http {

Asset docs_asset(std::string_view name) {
  if (name == "swagger-ui-bundle.js") {
    return {
        std::string_view(verquill_swagger_ui_bundle_js_begin,
                         verquill_swagger_ui_bundle_js_end - verquill_swagger_ui_bundle_js_begin),
        "application/javascript; charset=utf-8"};
  }
  if (name == "swagger-ui.css") {
    return {std::string_view(verquill_swagger_ui_css_begin,
                             verquill_swagger_ui_css_end - verquill_swagger_ui_css_begin),
            "text/css; charset=utf-8"};
  }
  // Unknown names yield a value-initialized Asset.
  return {};
}

}  // namespace platform::http
