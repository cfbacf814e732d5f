// Access control of the real service: API keys on every route but the public ones, key ids (never
// keys) in the log, the CORS origin allow-list and the listen address.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/raw_connection.h"
#include "service/service_process.h"

namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ServiceProcess;
using testsupport::TempDir;

const std::string KEY = "vq-test-key-3b1f9e0c7d";
const std::string OTHER_KEY = "vq-second-key-55aa";

struct RouteCase {
  const char* method;
  const char* path;
};

// Every route of the service that needs a key, with enough to reach its handler.
const std::vector<RouteCase> PROTECTED = {
    {"GET", "/advisors/retrieval/question_case/?question=q&case_id=a"},
    {"GET", "/advisors/retrieval/question_cases/?question=q&case_ids=a"},
    {"POST", "/advisors/retrieval/store_document/"},
    {"POST", "/advisors/retrieval/store_content/"},
    {"POST", "/advisors/retrieval/store_contents/"},
    {"POST", "/advisors/retrieval/store_zip_texts/"},
    {"POST", "/advisors/retrieval/store_archive/"},
    {"POST", "/advisors/retrieval/start_archive/"},
    {"GET", "/advisors/retrieval/documents/?case_id=a"},
    {"POST", "/advisors/retrieval/delete_document/"},
    {"POST", "/advisors/retrieval/delete_case_index/"},
    {"GET", "/advisors/retrieval/describe_index/"},
    {"GET", "/advisors/retrieval/start?question=q&case_id=a"},
    {"GET", "/advisors/retrieval/status?job_id=x"},
    {"GET", "/advisors/pii/detect?case_id=a"},
    {"GET", "/advisors/pii/average_pii_doc?case_id=a"},
    {"GET", "/advisors/pii/richness?case_id=a"},
    {"GET", "/advisors/pii/start?action=detect&case_id=a"},
    {"GET", "/advisors/pii/status?job_id=x"},
    {"GET", "/advisors/privilege/review"},
    {"GET", "/advisors/smoking_gun/analyze"},
    {"GET", "/no/such/route"},
};

httplib::Result send(httplib::Client& client, const RouteCase& route,
                     const httplib::Headers& headers) {
  // Wrapped in a string to compare the text; two const char* would be compared by address.
  if (std::string(route.method) == "POST") {
    // Each POST gets the same small form. A handler may well reject it, which is fine, as the
    // caller only asks whether the answer was 401.
    return client.Post(route.path, headers, "case_id=a", "application/x-www-form-urlencoded");
  }
  return client.Get(route.path, headers);
}

TEST(ApiKeys, EveryRouteButThePublicOnesNeedsAKey) {
  // The spaces around the comma are deliberate: they must not become part of either key.
  ServiceProcess svc({.env = {{"API_KEYS", KEY + " , " + OTHER_KEY}}});
  auto client = svc.client();
  struct Credential {
    const char* what;
    httplib::Headers headers;
    bool accepted;
  };
  // The refused ones are near misses as well as plain ones: the right key under the Basic scheme,
  // and the key less its last character, which a comparison by prefix would let in.
  const std::vector<Credential> credentials = {
      {"no key", {}, false},
      {"wrong key", {{"Authorization", "Bearer not-the-key"}}, false},
      {"key with another scheme", {{"Authorization", "Basic " + KEY}}, false},
      {"key prefix", {{"X-API-Key", KEY.substr(0, KEY.size() - 1)}}, false},
      {"bearer key", {{"Authorization", "Bearer " + KEY}}, true},
      {"lower-case scheme", {{"Authorization", "bearer " + OTHER_KEY}}, true},
      {"X-API-Key", {{"X-API-Key", KEY}}, true},
  };
  // Tries each route with each credential. The list ends with a path that does not exist, so
  // without a key an unknown route answers 401 like a real one and does not show that it is
  // missing.
  for (const auto& route : PROTECTED) {
    for (const auto& credential : credentials) {
      SCOPED_TRACE(std::string(route.method) + " " + route.path + " with " + credential.what);
      auto res = send(client, route, credential.headers);
      // The result is empty when no response arrived, and reading through it would then be
      // undefined, so the test stops here.
      ASSERT_TRUE(res);
      if (credential.accepted) {
        // Any other status will do, since these requests carry just enough to get past the key
        // check and may fail later, as the unknown route does.
        EXPECT_NE(res->status, 401) << res->body;
      } else {
        EXPECT_EQ(res->status, 401);
        EXPECT_EQ(json::parse(res->body), json({{"detail", "Not authenticated"}}));
        EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
      }
    }
  }
  // Public routes answer without a key.
  for (const char* path : {"/api/version", "/docs", "/docs/swagger-ui.css", "/openapi.json",
                           "/app/", "/app/app.js", "/app/app.css"}) {
    SCOPED_TRACE(path);
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  // Checked apart from the others because it answers with a redirect, which the client does not
  // follow by default.
  auto root = client.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 307);
  // The description declares the bearer scheme, so the documentation page can send the key.
  const auto doc = json::parse(client.Get("/openapi.json")->body);
  EXPECT_EQ(doc["components"]["securitySchemes"]["HTTPBearer"]["scheme"], "bearer");
  EXPECT_EQ(doc["security"], json::parse(R"([{"HTTPBearer": []}])"));
  // A preflight needs no key.
  auto preflight = client.Options("/advisors/retrieval/describe_index/",
                                  {{"Origin", "http://intranet"},
                                   {"Access-Control-Request-Method", "GET"},
                                   {"Access-Control-Request-Headers", "Authorization"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);

  // Keys never reach the log or standard output; the access record names the key by its id.
  const std::string key_id = "key:";
  // The output is read only after the service has stopped, so no record can be added once the
  // checks have begun.
  svc.stop();
  for (const std::string& text : {svc.log_text(), svc.stdout_text()}) {
    EXPECT_THAT(text, Not(HasSubstr(KEY)));
    EXPECT_THAT(text, Not(HasSubstr(OTHER_KEY)));
    // A key logged in shortened form would pass the two checks above; its first 12 characters
    // would give it away here.
    EXPECT_THAT(text, Not(HasSubstr(KEY.substr(0, 12))));
  }
  // An accepted request is logged with "key:" and eight lower-case hex digits between the client's
  // address and the request line.
  EXPECT_THAT(
      svc.log_text(),
      testing::ContainsRegex(
          R"(http\.access: 127\.0\.0\.1:[0-9]+ key:[0-9a-f]{8} "GET /advisors/privilege/review)"));
  // A request refused for its key is logged too, with "-" where the key id would be.
  EXPECT_THAT(
      svc.log_text(),
      testing::ContainsRegex(
          R"(http\.access: 127\.0\.0\.1:[0-9]+ - "GET /advisors/privilege/review HTTP/1\.1" 401)"));
}

TEST(ApiKeys, RefusalComesBeforeTheBodyIsRead) {
  ServiceProcess svc({.env = {{"API_KEYS", KEY}}});
  // A 100 MB upload declared, nothing of it sent: the 401 must come from the head alone.
  testsupport::RawConnection conn(svc.port());
  ASSERT_TRUE(conn.send(
      "POST /advisors/retrieval/store_zip_texts/ HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000000\r\n\r\n"));
  // The status line is enough. A service that waited for the body would send none, as no byte of
  // it ever comes.
  EXPECT_THAT(conn.read_until("\r\n"), HasSubstr("401"));
}

TEST(ApiKeys, KeysFromAFile) {
  TempDir dir;
  const auto file = dir.path() / "keys";
  // Holds a comment, a blank line and a key with spaces around it, to show that the first two are
  // skipped and the spaces trimmed.
  testsupport::write_file(file, "# team keys\n\n  " + KEY + "  \n" + OTHER_KEY + "\n");
  ServiceProcess svc({.env = {{"API_KEYS_FILE", file.string()}}});
  auto client = svc.client();
  // The last two rows guard against a parser that takes each line as a key: the comment's text,
  // and the empty string a blank line would give, must both be refused.
  for (const auto& [key, status] : std::vector<std::pair<std::string, int>>{
           {KEY, 200}, {OTHER_KEY, 200}, {"# team keys", 401}, {"", 401}}) {
    auto res = client.Get("/advisors/privilege/review", {{"X-API-Key", key}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << key;
  }
  // A key file that cannot be read stops start-up.
  ServiceProcess bad(
      {.env = {{"API_KEYS_FILE", (dir.path() / "missing").string()}}, .wait_ready = false});
  // The service is started without waiting for readiness, which it should never reach. An empty
  // result means it had not exited, and the test stops before reading the code.
  const auto exit = bad.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_NE(*exit, 0);
  EXPECT_THAT(bad.stderr_text(), HasSubstr("API_KEYS_FILE"));
}

TEST(Cors, OriginAllowList) {
  ServiceProcess svc(
      {.env = {{"CORS_ALLOW_ORIGINS", "https://app.firm.example, http://localhost:3000"}}});
  auto client = svc.client();
  struct Case {
    std::string origin;
    bool allowed;
  };
  // The last origin begins with an allowed one and goes on to another domain, so it catches
  // matching by prefix where the whole origin has to be equal.
  for (const auto& c : std::vector<Case>{{"https://app.firm.example", true},
                                         {"http://localhost:3000", true},
                                         {"https://evil.example", false},
                                         {"https://app.firm.example.evil.example", false}}) {
    SCOPED_TRACE(c.origin);
    auto res = client.Get("/api/version", {{"Origin", c.origin}});
    ASSERT_TRUE(res);
    // An origin that is not allowed still gets its answer, only without the CORS header; it is the
    // browser that then keeps the response from the page.
    EXPECT_EQ(res->status, 200);
    // get_header_value gives an empty string for a missing header, so "" here means that none was
    // sent.
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
    auto preflight =
        client.Options("/advisors/retrieval/delete_case_index/",
                       {{"Origin", c.origin}, {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(preflight);
    // Unlike the plain request above, a preflight from another origin is itself refused.
    EXPECT_EQ(preflight->status, c.allowed ? 200 : 403);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"),
              c.allowed ? c.origin : "");
  }
}

TEST(ListenAddress, HostSettingIsCheckedAndUsed) {
  // Only a bare numeric address is accepted. These are a host name, an octet above 255, an address
  // with a port, and an IPv6 form with a digit that is not hexadecimal.
  for (const char* bad : {"localhost", "300.1.1.1", "0.0.0.0:80", "::g"}) {
    SCOPED_TRACE(bad);
    ServiceProcess svc({.env = {{"HOST", bad}}, .wait_ready = false});
    const auto exit = svc.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_NE(*exit, 0);
    EXPECT_THAT(svc.stderr_text(), HasSubstr("HOST"));
  }
  {
    ServiceProcess local({.env = {{"HOST", "127.0.0.1"}}});
    EXPECT_EQ(local.client().Get("/api/version")->status, 200);
    EXPECT_THAT(local.stdout_text(), HasSubstr("Listening on http://127.0.0.1:"));
  }
  // IPv6 loopback, when the machine has it.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_loopback;
  // Creating the socket is not proof enough, as it can succeed on a machine without the loopback
  // address; binding to it is. The port was left at 0, so the system picks a free one and the
  // probe cannot clash with a running service.
  const bool has_ipv6 =
      probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0;
  if (probe >= 0) ::close(probe);
  // The IPv4 checks above have already run by now, though the test as a whole is then reported as
  // skipped.
  if (!has_ipv6) GTEST_SKIP() << "no IPv6 loopback here";
  ServiceProcess v6({.env = {{"HOST", "::1"}}, .wait_ready = false});
  httplib::Client client("::1", v6.port());
  int status = 0;
  // Readiness is polled here over IPv6, since the process was started without waiting. A failed
  // connection leaves status at 0 and is tried again after 100 ms, up to 100 times, so about 10 s
  // of pauses; any HTTP answer, even an error, ends the loop.
  for (int i = 0; i < 100 && status == 0; ++i) {
    if (auto res = client.Get("/api/version")) {
      status = res->status;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(status, 200);
  // The address is printed in brackets, as a URL requires, to keep its colons apart from the one
  // before the port.
  EXPECT_THAT(v6.stdout_text(), HasSubstr("Listening on http://[::1]:"));
}

}  // namespace
