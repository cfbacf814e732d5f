// The replies that no route gives: the documentation page, its embedded assets and the API
// description; the web application's page and files with their security headers; the redirect
// between a path with and without its trailing "/", 405 and 404; and which paths need no key.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/static_assets.h"

namespace {

using platform::http::Asset;
using platform::http::Json;
using platform::http::Reply;
using platform::http::Route;
using platform::http::RouteTable;
using platform::http::ServerOptions;
using platform::http::detail::Outgoing;
using platform::http::detail::RequestLine;
using platform::http::detail::StaticAssets;
using platform::http::detail::unrouted;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string OPENAPI = R"({"openapi":"3.0.3"})";
const std::string DOCS = "<html>the docs</html>";

ServerOptions with_app() {
  ServerOptions options;
  options.app_path = "/ui";
  options.public_paths = {"/health", "/version"};
  options.app_files = [](std::string_view name) -> Asset {
    if (name == "index.html") return {"<html>app</html>", "text/html; charset=utf-8"};
    if (name == "app.js") return {"run()", "text/javascript; charset=utf-8"};
    if (name == "empty.css") return {"", "text/css"};
    return {};
  };
  return options;
}

RequestLine get(std::string path, std::string query = "") {
  RequestLine request;
  request.method = "GET";
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

std::string header(const Outgoing& out, const std::string& name) {
  for (const auto& [k, v] : out.headers) {
    if (k == name) return v;
  }
  return "(none)";
}

TEST(HttpStaticAssets, Documentation) {
  const StaticAssets assets(ServerOptions{}, OPENAPI, DOCS);
  const auto description = assets.docs("GET", "/openapi.json");
  ASSERT_TRUE(description);
  EXPECT_EQ(description->status, 200);
  EXPECT_EQ(description->content_type, "application/json");
  EXPECT_EQ(description->body, OPENAPI);
  EXPECT_TRUE(description->headers.empty());

  const auto page = assets.docs("GET", "/docs");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page->body, DOCS);

  for (const std::string name : {"swagger-ui.css", "swagger-ui-bundle.js"}) {
    SCOPED_TRACE(name);
    const auto asset = assets.docs("GET", "/docs/" + name);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->content_type, std::string(platform::http::docs_asset(name).content_type));
    EXPECT_FALSE(asset->body.empty());
    EXPECT_EQ(asset->headers, (Headers{{"Cache-Control", "public, max-age=86400"}}));
  }

  struct Case {
    const char* what;
    std::string method;
    std::string path;
  };
  const std::vector<Case> none = {
      {"another method", "POST", "/docs"},
      {"HEAD is taken as GET before this", "HEAD", "/openapi.json"},
      {"an unknown asset", "GET", "/docs/nothing.js"},
      {"the assets' folder itself", "GET", "/docs/"},
      {"a path that only begins like the page", "GET", "/docsx"},
      {"another path", "GET", "/"},
  };
  for (const auto& c : none) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(assets.docs(c.method, c.path));
  }
}

TEST(HttpStaticAssets, DocumentationWhereTheOptionsPutIt) {
  ServerOptions options;
  options.docs_path = "/help";
  options.openapi_path = "/api.json";
  const StaticAssets assets(options, OPENAPI, DOCS);
  EXPECT_EQ(assets.docs("GET", "/api.json")->body, OPENAPI);
  EXPECT_EQ(assets.docs("GET", "/help")->body, DOCS);
  EXPECT_TRUE(assets.docs("GET", "/help/swagger-ui.css"));
  EXPECT_FALSE(assets.docs("GET", "/docs"));
  EXPECT_FALSE(assets.docs("GET", "/openapi.json"));
}

TEST(HttpStaticAssets, WebApplication) {
  const StaticAssets assets(with_app(), OPENAPI, DOCS);
  ASSERT_TRUE(assets.has_app());

  struct Redirect {
    RequestLine request;
    std::string location;
  };
  for (const auto& r : std::vector<Redirect>{{get("/ui"), "/ui/"},
                                             {get("/ui", "key=a%20b&x"), "/ui/?key=a%20b&x"}}) {
    SCOPED_TRACE(r.location);
    const auto out = assets.app("GET", r.request);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 307);
    EXPECT_EQ(out->body, "");
    EXPECT_EQ(out->headers, (Headers{{"Location", r.location}}));
  }

  struct File {
    std::string path;
    std::string body;
    std::string content_type;
  };
  for (const auto& f :
       std::vector<File>{{"/ui/", "<html>app</html>", "text/html; charset=utf-8"},
                         {"/ui/index.html", "<html>app</html>", "text/html; charset=utf-8"},
                         {"/ui/app.js", "run()", "text/javascript; charset=utf-8"}}) {
    SCOPED_TRACE(f.path);
    const auto out = assets.app("GET", get(f.path, "x=1"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->body, f.body);
    EXPECT_EQ(out->content_type, f.content_type);
    EXPECT_EQ(header(*out, "Cache-Control"), "no-cache");
    EXPECT_EQ(header(*out, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(*out, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header(*out, "Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
              "frame-ancestors 'none'");
  }

  struct Case {
    const char* what;
    std::string method;
    std::string path;
  };
  const std::vector<Case> none = {
      {"a file it lacks", "GET", "/ui/missing.js"},
      {"a file with empty content", "GET", "/ui/empty.css"},
      {"another method", "POST", "/ui/"},
      {"another method on the bare path", "DELETE", "/ui"},
      {"a path that only begins like it", "GET", "/uix"},
      {"the documentation", "GET", "/docs"},
  };
  for (const auto& c : none) {
    SCOPED_TRACE(c.what);
    RequestLine request = get(c.path);
    request.method = c.method;
    EXPECT_FALSE(assets.app(c.method, request));
  }

  const StaticAssets without_app(ServerOptions{}, OPENAPI, DOCS);
  EXPECT_FALSE(without_app.has_app());
  EXPECT_FALSE(without_app.app("GET", get("/app")));
  EXPECT_FALSE(without_app.app("GET", get("/app/")));
}

TEST(HttpStaticAssets, PublicPaths) {
  const StaticAssets assets(with_app(), OPENAPI, DOCS);
  const StaticAssets without_app(ServerOptions{}, OPENAPI, DOCS);
  struct Case {
    std::string path;
    bool is_public;
    bool without_app;
  };
  const std::vector<Case> cases = {
      {"/docs", true, true},
      {"/docs/swagger-ui.css", true, true},
      {"/docs/anything", true, true},
      {"/openapi.json", true, true},
      {"/ui", true, false},
      {"/ui/", true, false},
      {"/ui/app.js", true, false},
      {"/health", true, false},
      {"/version", true, false},
      {"/health/", false, false},
      {"/docsx", false, false},
      {"/uix", false, false},
      {"/openapi.json/x", false, false},
      {"/", false, false},
      {"/cases", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(assets.is_public(c.path), c.is_public);
    EXPECT_EQ(without_app.is_public(c.path), c.without_app);
  }
}

TEST(HttpStaticAssets, UnroutedRequests) {
  RouteTable table;
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/items/"}, {"GET", "/a"}, {"POST", "/things"}, {"PUT", "/things"}}) {
    Route route;
    route.method = method;
    route.path = path;
    route.handler = [](const platform::http::Arguments&) { return Reply::json(Json::object()); };
    table.add(route);
  }
  const StaticAssets assets(with_app(), OPENAPI, DOCS);

  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::string query;
    int status;
    std::string body;
    Headers headers;
  };
  const std::vector<Case> cases = {
      {"to the path with its trailing '/'",
       "GET",
       "/items",
       "",
       307,
       "",
       {{"Location", "/items/"}}},
      {"the query goes along", "GET", "/items", "q=1&r", 307, "", {{"Location", "/items/?q=1&r"}}},
      {"to the path without its trailing '/'", "GET", "/a/", "", 307, "", {{"Location", "/a"}}},
      {"no redirect for another method",
       "POST",
       "/items",
       "",
       404,
       R"({"detail":"Not Found"})",
       {}},
      {"a path with other methods",
       "GET",
       "/things",
       "",
       405,
       R"({"detail":"Method Not Allowed"})",
       {}},
      {"another path", "GET", "/nowhere", "", 404, R"({"detail":"Not Found"})", {}},
      {"the root is not redirected to '//'", "GET", "/", "", 404, R"({"detail":"Not Found"})", {}},
      {"the documentation comes first", "GET", "/docs", "", 200, DOCS, {}},
      {"then the web application", "GET", "/ui", "", 307, "", {{"Location", "/ui/"}}},
      {"a file the application lacks",
       "GET",
       "/ui/missing.js",
       "",
       404,
       R"({"detail":"Not Found"})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RequestLine request = get(c.path, c.query);
    request.method = c.method;
    const Outgoing out = unrouted(table, assets, request, c.method);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.headers, c.headers);
  }
}

}  // namespace
