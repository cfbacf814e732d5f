// The case team's web application as the real service serves it: the page and its files at
// /app/, the redirect from /app, 404 for files it does not have, the headers that keep the page
// to its own files, and the links from the API description. "/" still goes to /docs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "service/service_process.h"

namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ServiceProcess;

class WebApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = new ServiceProcess(); }
  static void TearDownTestSuite() { delete svc_; }
  static inline ServiceProcess* svc_ = nullptr;
};

TEST_F(WebApp, ServesThePageAndItsFiles) {
  struct FileCase {
    const char* path;
    const char* content_type;
    const char* contains;
  };
  const FileCase files[] = {
      {"/app/", "text/html; charset=utf-8",
       "<script type=\"module\" crossorigin src=\"./app.js\">"},
      {"/app/index.html", "text/html; charset=utf-8", "<div id=\"app\"></div>"},
      {"/app/app.js", "application/javascript; charset=utf-8",
       "/advisors/retrieval/describe_index/"},
      {"/app/app.css", "text/css; charset=utf-8", ".case-list"},
  };
  auto client = svc_->client();
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    auto res = client.Get(f.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), f.content_type);
    EXPECT_THAT(res->body, HasSubstr(f.contains));
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
    // Only the page's own files run, and requests go to this service alone.
    const std::string policy = res->get_header_value("Content-Security-Policy");
    EXPECT_THAT(policy, HasSubstr("default-src 'self'"));
    EXPECT_THAT(policy, HasSubstr("script-src 'self';"));
    EXPECT_THAT(policy, HasSubstr("connect-src 'self'"));
    EXPECT_THAT(policy, HasSubstr("object-src 'none'"));
  }
  // The page and its script are whole: the script is the built bundle, not a placeholder.
  EXPECT_GT(client.Get("/app/app.js")->body.size(), 10000u);
}

TEST_F(WebApp, RedirectsToThePageAndRefusesWhatItLacks) {
  auto client = svc_->client();
  struct RedirectCase {
    const char* path;
    const char* location;
  };
  for (const auto& r : {RedirectCase{"/app", "/app/"}, RedirectCase{"/app?case=x", "/app/?case=x"},
                        RedirectCase{"/", "/docs"}}) {
    SCOPED_TRACE(r.path);
    auto res = client.Get(r.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 307);
    EXPECT_EQ(res->get_header_value("Location"), r.location);
  }
  for (const char* path : {"/app/missing.js", "/app/../docs", "/app/app.js/x", "/apps/"}) {
    SCOPED_TRACE(path);
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(json::parse(res->body), json({{"detail", "Not Found"}}));
  }
  auto post = client.Post("/app/", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
}

TEST_F(WebApp, TheApiDescriptionLinksToTheApplicationAndKeepsItsText) {
  auto res = svc_->client().Get("/openapi.json");
  ASSERT_TRUE(res);
  const auto doc = json::parse(res->body);
  EXPECT_EQ(doc["info"]["description"], "Verquill API on gpt-4o-mini (Modular Architecture)");
  EXPECT_EQ(doc["externalDocs"]["url"], "/app/");
  EXPECT_THAT(doc["externalDocs"]["description"].get<std::string>(), StartsWith("Case workspace"));
}

}  // namespace
