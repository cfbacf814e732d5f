/*
 * Maps a file name to the matching web application file linked into the executable, with its
 * content type. Each file lies between a begin and an end symbol, so no disk access is needed.
 */
#include "backend/web/web_app.h"

extern "C" {
extern const char verquill_web_app_index_html_begin[];
extern const char verquill_web_app_index_html_end[];
extern const char verquill_web_app_js_begin[];
extern const char verquill_web_app_js_end[];
extern const char verquill_web_app_css_begin[];
extern const char verquill_web_app_css_end[];
}

namespace verquill::web {

namespace {

std::string_view between(const char* begin, const char* end) {
  // The end symbol lies one past the last byte, so the difference is the exact size.
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

platform::http::Asset app_file(std::string_view name) {
  if (name == "index.html") {
    return {between(verquill_web_app_index_html_begin, verquill_web_app_index_html_end),
            "text/html; charset=utf-8"};
  }
  if (name == "app.js") {
    return {between(verquill_web_app_js_begin, verquill_web_app_js_end),
            "application/javascript; charset=utf-8"};
  }
  if (name == "app.css") {
    return {between(verquill_web_app_css_begin, verquill_web_app_css_end),
            "text/css; charset=utf-8"};
  }
  // Names match exactly, including case.
  return {};
}

}  // namespace verquill::web
