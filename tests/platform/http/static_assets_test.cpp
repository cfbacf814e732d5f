// The replies that no route gives: the documentation page, its embedded assets and the API
// description, and the web application's page and files, with their security headers; the redirect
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

// Short texts are enough here: StaticAssets must hand out what it was constructed with, byte for
// byte, and the tests compare whole bodies.
const std::string OPENAPI = R"({"openapi":"3.0.3"})";
const std::string DOCS = "<html>the docs</html>";

// Options with an application under "/ui" and two more public paths. Its files are asked for by
// names relative to that path: "/ui/app.js" looks up "app.js", and "/ui/" looks up "index.html".
ServerOptions with_app() {
  ServerOptions options;
  options.app_path = "/ui";
  options.public_paths = {"/health", "/version"};
  options.app_files = [](std::string_view name) -> Asset {
    if (name == "index.html") return {"<html>app</html>", "text/html; charset=utf-8"};
    if (name == "app.js") return {"run()", "text/javascript; charset=utf-8"};
    // Has a type but no content. The tests expect it to be treated like a missing file, so empty
    // content is what marks an asset as absent.
    if (name == "empty.css") return {"", "text/css"};
    return {};
  };
  return options;
}

// Sets only the fields these tests need and leaves the rest at their defaults. Tests of another
// method overwrite `method` afterwards.
RequestLine get(std::string path, std::string query = "") {
  RequestLine request;
  request.method = "GET";
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

// Takes the first header whose name matches exactly, case included. A missing header gives
// "(none)", which differs from one that is present with an empty value.
std::string header(const Outgoing& out, const std::string& name) {
  for (const auto& [k, v] : out.headers) {
    if (k == name) return v;
  }
  return "(none)";
}

// The headers of the documentation's assets and of the API description.
const Headers FILE_HEADERS = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
};

// The documentation page's policy with `scripts` as the script sources after 'self'.
std::string docs_policy(const std::string& scripts) {
  // `scripts` brings its own leading space before each source, so an empty string leaves
  // "script-src 'self'; style-src ..." with no stray blank.
  return "default-src 'self'; script-src 'self'" + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

TEST(HttpStaticAssets, Documentation) {
  const StaticAssets assets(ServerOptions{}, OPENAPI, DOCS);
  const auto description = assets.docs("GET", "/openapi.json");
  // docs() gives an empty result for what it does not serve, so each result is asserted before it
  // is dereferenced.
  ASSERT_TRUE(description);
  EXPECT_EQ(description->status, 200);
  EXPECT_EQ(description->content_type, "application/json");
  EXPECT_EQ(description->body, OPENAPI);
  // The whole list is compared, order included. The description carries no Cache-Control, unlike
  // the assets below.
  EXPECT_EQ(description->headers, FILE_HEADERS);

  const auto page = assets.docs("GET", "/docs");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page->body, DOCS);
  // The page differs from the files in its policy alone: it has to load scripts, styles and
  // images, which the files' "default-src 'none'" would forbid.
  EXPECT_EQ(page->headers, (Headers{{"X-Content-Type-Options", "nosniff"},
                                    {"X-Frame-Options", "DENY"},
                                    {"Content-Security-Policy", docs_policy("")},
                                    {"Referrer-Policy", "no-referrer"}}));

  for (const std::string name : {"swagger-ui.css", "swagger-ui-bundle.js"}) {
    SCOPED_TRACE(name);
    const auto asset = assets.docs("GET", "/docs/" + name);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->content_type, std::string(platform::http::docs_asset(name).content_type));
    EXPECT_FALSE(asset->body.empty());
    // Assets may be cached for 86400 seconds, one day. That header comes first, followed by the
    // four that FILE_HEADERS lists.
    Headers expected = {{"Cache-Control", "public, max-age=86400"}};
    expected.insert(expected.end(), FILE_HEADERS.begin(), FILE_HEADERS.end());
    EXPECT_EQ(asset->headers, expected);
  }

  struct Case {
    const char* what;
    std::string method;
    std::string path;
  };
  // For all of these docs() must give no reply at all, not an error reply: unrouted() goes on to
  // the application, the redirects and then 405 or 404 only when nothing was found here.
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

// Inline scripts are blocked by the page's policy unless their hash is listed. Each case gives the
// hashes expected for one page: one per closed inline script, in page order, and none for a script
// with a src attribute, since 'self' already covers the server's own files.
TEST(HttpStaticAssets, TheDocumentationPageAllowsTheScriptsItIsWrittenWith) {
  struct Case {
    const char* what;
    std::string html;
    std::string scripts;  // the script sources after 'self'
  };
  // The cases also fix how tags are recognised: in either letter case, with a tab before an
  // attribute, and with src quoted or bare. "data-src" must not pass for src, or that inline
  // script would get no hash and the browser would refuse to run it.
  const std::vector<Case> cases = {
      {"no script", DOCS, ""},
      {"an inline script", "<html><script>run()</script></html>",
       " 'sha256-AvyuiL0SD1mVY3NNxR+V2uo+lhk6RMFrytWmRt6CrJQ='"},
      {"a file's script, then an inline one, as on the real page",
       "<script src=\"/docs/swagger-ui-bundle.js\"></script>\n<script>\nconst ui = 1;\n</script>",
       " 'sha256-N8PlJq+yKnizkJ52RzpDt1s4xkIuJwU5LDacBdc6zWM='"},
      {"only files' scripts", "<script src=a.js></script><script\ttype=module src='b.js'></script>",
       ""},
      {"two inline scripts, in their order", "<script>a();</script><p>x</p><script>b();</script>",
       " 'sha256-OVLEFZR89oYYkV3AI9/M2qwUUdT/ymKO659RpVAhzEk='"
       " 'sha256-9q75f4czX5pM1hYLoMI6KUdfzqgNRmejLvCSdtoLgS0='"},
      {"tags in upper case, with attributes", "<SCRIPT type=\"text/javascript\">x()</Script>",
       " 'sha256-D6IGS8VMvCoyaR/l0h9tERrBTATY01CoPS7l6xDv0kI='"},
      {"an attribute that only ends in src", "<script data-src=\"a.js\">y()</script>",
       " 'sha256-nwG+cZ8J4yZ7RZ4RWxVDwCwkMn9GJelY2VgKXNi2Uvk='"},
      {"an empty script", "<script></script>",
       " 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
      {"a script that is never closed", "<script>run()", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case because the policy depends on the page given to the constructor.
    const StaticAssets assets(ServerOptions{}, OPENAPI, c.html);
    const auto page = assets.docs("GET", "/docs");
    ASSERT_TRUE(page);
    EXPECT_EQ(header(*page, "Content-Security-Policy"), docs_policy(c.scripts));
  }

  // The page the server is built with: its one inline script is allowed, and nothing else is.
  const StaticAssets assets(ServerOptions{}, OPENAPI,
                            platform::http::docs_page("Title <&>", "/openapi.json", "/docs/"));
  // The temporary reply lives until the end of this statement and header() returns a copy, so
  // `policy` stays valid.
  const std::string policy = header(*assets.docs("GET", "/docs"), "Content-Security-Policy");
  // Finds the first hash directly after 'self'. The searched text is 26 characters long, so the
  // search below from hash + 26 starts just behind it and would find only a second hash.
  const auto hash = policy.find("script-src 'self' 'sha256-");
  ASSERT_NE(hash, std::string::npos) << policy;
  EXPECT_EQ(policy.find("'sha256-", hash + 26), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  // The directive's name is part of the searched text because style-src does allow
  // 'unsafe-inline', and a search for that word alone would hit it.
  EXPECT_EQ(policy.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}

// The two paths move independently, and the assets' folder follows docs_path: the style sheet is
// now under "/help/". The default paths must then give nothing.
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
  // The query is carried over as it was sent: "key=a%20b&x" is neither decoded nor encoded again.
  // An empty query adds no "?".
  for (const auto& r : std::vector<Redirect>{{get("/ui"), "/ui/"},
                                             {get("/ui", "key=a%20b&x"), "/ui/?key=a%20b&x"}}) {
    SCOPED_TRACE(r.location);
    const auto out = assets.app("GET", r.request);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 307);
    EXPECT_EQ(out->body, "");
    // A redirect carries its Location and nothing else; the security headers belong to the page
    // and files only.
    EXPECT_EQ(out->headers, (Headers{{"Location", r.location}}));
  }

  struct File {
    std::string path;
    std::string body;
    std::string content_type;
  };
  // The first two paths lead to the same page. Each request also has the query "x=1", which must
  // not affect which file is found.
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
    // Unlike the documentation's assets, which are kept for a day, the application's files must be
    // checked with the server before a stored copy is used again.
    EXPECT_EQ(header(*out, "Cache-Control"), "no-cache");
    EXPECT_EQ(header(*out, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(*out, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header(*out, "Referrer-Policy"), "no-referrer");
    // One policy serves the page and its files. It allows no inline script or style, so
    // application code that relies on either is blocked by the browser; images may also come from
    // blob: URLs.
    EXPECT_EQ(header(*out, "Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; "
              "img-src 'self' data: blob:; connect-src 'self'; object-src 'none'; "
              "base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  }

  struct Case {
    const char* what;
    std::string method;
    std::string path;
  };
  // An empty result here lets unrouted() answer with 405 or 404. "/uix" shows that the
  // application's path matches only when it is complete or followed by "/".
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
    // app() receives the method both in the request and as an argument, so both are set alike to
    // keep the case unambiguous.
    request.method = c.method;
    EXPECT_FALSE(assets.app(c.method, request));
  }

  // With default options there is no application, so "/app" must not even be redirected to
  // "/app/".
  const StaticAssets without_app(ServerOptions{}, OPENAPI, DOCS);
  EXPECT_FALSE(without_app.has_app());
  EXPECT_FALSE(without_app.app("GET", get("/app")));
  EXPECT_FALSE(without_app.app("GET", get("/app/")));
}

// Each path is checked against two sets of options: `is_public` is expected with the application
// and its public paths, `without_app` with the defaults.
TEST(HttpStaticAssets, PublicPaths) {
  const StaticAssets assets(with_app(), OPENAPI, DOCS);
  const StaticAssets without_app(ServerOptions{}, OPENAPI, DOCS);
  struct Case {
    std::string path;
    bool is_public;
    bool without_app;
  };
  // Below "/docs/" every name is public, whether or not such an asset exists. The description and
  // the listed public paths match exactly: "/health" is public but "/health/" is not, nor is
  // "/openapi.json/x". A path that only shares its first letters, such as "/docsx", still needs a
  // key.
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
  // One route for each kind of fallback: "/items/" exists only with its slash, "/a" only without,
  // and "/things" has methods but not GET.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/items/"}, {"GET", "/a"}, {"POST", "/things"}, {"PUT", "/things"}}) {
    Route route;
    route.method = method;
    route.path = path;
    // unrouted() must not run a handler: none of the cases expects the "{}" this one would give.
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
  // The cases also fix the order of the answers: documentation, then application, then the slash
  // redirect, 405 and 404. POST to "/items" gets 404 and no redirect because "/items/" takes only
  // GET, whereas GET on "/things" gets 405 because that very path exists for POST and PUT.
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
      {"the documentation comes first",
       "GET",
       "/docs",
       "",
       200,
       DOCS,
       {{"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy", docs_policy("")},
        {"Referrer-Policy", "no-referrer"}}},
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
    // The table is passed only to look up other paths and methods; the path of each request has no
    // route of its own for its method.
    const Outgoing out = unrouted(table, assets, request, c.method);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.headers, c.headers);
  }
}

}  // namespace
