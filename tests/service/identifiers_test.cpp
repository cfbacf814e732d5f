// Identifiers in requests (case_id, case_ids, source, document_id) are checked when the request
// arrives, on every route that takes one: ill-formed UTF-8, control characters and ids longer
// than MAX_ID_LENGTH code points are refused with 422 before anything is embedded or stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fake_openai/fake_openai.h"
#include "service/uploads.h"
#include "service_with_fake_openai.h"

namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Params = std::vector<std::pair<std::string, std::string>>;

// Every byte outside letters, digits, '-', '_' and '.' becomes '%' and two hex digits, so "a\nb"
// gives "a%0Ab" and "\xFF" gives "%FF". Ill-formed ids thus travel to the service byte for byte,
// and the result is plain ASCII, which also makes it fit for trace labels.
std::string percent_encoded(const std::string& text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: with a signed char, 0xFF would be -1 and c >> 4 a negative
  // index into HEX.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

// The same text serves as a query string and as a form body. Order and repeated names are kept, so
// two case_ids give "case_ids=c1&case_ids=c2". Only the values are escaped; a name must be plain
// ASCII without reserved characters.
std::string encoded_params(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name + "=" + percent_encoded(value);
  }
  return out;
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// How a route takes its parameters.
enum class Carrier { Query, UrlEncodedForm, Multipart };

// One valid request to a route. The tests swap single values in it, so whatever else is sent must
// be acceptable, or a refusal would not prove anything about the id. The files are sent only when
// the carrier is Multipart.
struct RouteCase {
  std::string path;
  Carrier carrier;
  Params params;  // valid values of every parameter the route needs
  httplib::MultipartFormDataItems files{};
};

// A valid archive with its entries under text/, so that the id is the only thing wrong with an
// archive request.
const std::string ZIP = testsupport::make_zip(
    {{"text/a.txt", "The lease was signed in May."}, {"text/b.txt", "Rent is due monthly."}});

// The order matters: the full-length test picks store_content as element 0 and store_document as
// element 2. The question_cases entry gives case_ids twice so that a bad id is tried in either
// position.
std::vector<RouteCase> routes() {
  const auto form = Carrier::UrlEncodedForm;
  const auto multipart = Carrier::Multipart;
  const auto query = Carrier::Query;
  return {
      {"/advisors/retrieval/store_content/",
       form,
       {{"case_id", "c1"}, {"content", "The lease was signed."}, {"source", "s.txt"}}},
      {"/advisors/retrieval/store_contents/",
       multipart,
       {{"case_id", "c1"}, {"content", "The lease was signed."}, {"source", "s.txt"}}},
      {"/advisors/retrieval/store_document/",
       multipart,
       {{"case_id", "c1"}, {"document_id", "d1"}},
       {{"document", "The lease was signed.", "doc.txt", "text/plain"}}},
      {"/advisors/retrieval/store_zip_texts/",
       multipart,
       {{"case_id", "c1"}},
       {{"zip_file", ZIP, "case.zip", "application/zip"}}},
      {"/advisors/retrieval/store_archive/",
       multipart,
       {{"case_id", "c1"}},
       {{"archive", ZIP, "case.zip", "application/zip"}}},
      {"/advisors/retrieval/start_archive/",
       multipart,
       {{"case_id", "c1"}},
       {{"archive", ZIP, "case.zip", "application/zip"}}},
      {"/advisors/retrieval/documents/", query, {{"case_id", "c1"}}},
      {"/advisors/retrieval/delete_document/", form, {{"case_id", "c1"}, {"source", "a.txt"}}},
      {"/advisors/retrieval/delete_case_index/", form, {{"case_id", "c1"}}},
      {"/advisors/retrieval/question_case/",
       query,
       {{"question", "who signed?"}, {"case_id", "c1"}}},
      {"/advisors/retrieval/question_cases/",
       query,
       {{"question", "who signed?"}, {"case_ids", "c1"}, {"case_ids", "c2"}}},
      {"/advisors/retrieval/describe_index/", query, {{"case_id", "c1"}}},
      {"/advisors/retrieval/start", query, {{"question", "who signed?"}, {"case_id", "c1"}}},
      {"/advisors/pii/detect", query, {{"case_id", "c1"}}},
      {"/advisors/pii/average_pii_doc", query, {{"case_id", "c1"}}},
      {"/advisors/pii/richness", query, {{"case_id", "c1"}}},
      {"/advisors/pii/start", query, {{"action", "detect"}, {"case_id", "c1"}}},
  };
}

// The service is reached through a static member, so the tests of this fixture share it and the
// collections they make. Clearing the fake before each test lets a test count requests from zero.
class Identifiers : public ServiceWithFakeOpenAI {
 protected:
  void SetUp() override { fake_->clear(); }

  // The parameters come apart from the route, so a caller can send altered values while the path,
  // carrier and files stay as listed.
  static httplib::Result send(const RouteCase& route, const Params& params) {
    auto client = svc_->client();
    client.set_read_timeout(60, 0);
    switch (route.carrier) {
      case Carrier::Query:
        return client.Get(route.path + "?" + encoded_params(params));
      case Carrier::UrlEncodedForm:
        return client.Post(route.path, encoded_params(params), "application/x-www-form-urlencoded");
      case Carrier::Multipart: {
        httplib::MultipartFormDataItems items = route.files;
        // An empty file name and content type make the parameter an ordinary form field rather
        // than an upload.
        for (const auto& [name, value] : params) items.push_back({name, value, "", ""});
        return client.Post(route.path, items);
      }
    }
    // Reached only for a carrier outside the enum. A result without a response tests false, so the
    // caller's ASSERT_TRUE fails.
    return httplib::Result(nullptr, httplib::Error::Unknown);
  }

  // Without a case_id the endpoint lists all collections with their names and counts.
  static json collections() { return get("/advisors/retrieval/describe_index/"); }
};

TEST_F(Identifiers, BadIdsAreRefusedOnEveryRouteBeforeAnyWork) {
  struct BadId {
    std::string value;
    std::string reason;
  };
  const std::string TOO_LONG = "longer than 1000 characters";
  // The value with a NUL is built with an explicit length, because a plain literal would end at
  // the NUL and leave the valid id "a". The two long values are one code point over the limit:
  // 1001 bytes in the first, 2002 bytes in the second.
  const BadId bad_ids[] = {
      {"\xFF", "not valid UTF-8"},
      {"case\xC0\xAF", "not valid UTF-8"},      // overlong "/"
      {"\xED\xA0\x80", "not valid UTF-8"},      // a surrogate
      {"\xF4\x90\x80\x80", "not valid UTF-8"},  // past U+10FFFF
      {"cut\xE2\x82", "not valid UTF-8"},       // truncated sequence
      {"a\nZ [INFO] verquill: forged line", "control characters are not allowed"},
      {std::string("a\0b", 3), "control characters are not allowed"},
      {"a\tb", "control characters are not allowed"},
      {"a\x7F", "control characters are not allowed"},
      {"a\xC2\x85", "control characters are not allowed"},  // U+0085, a C1 control
      {repeated("a", 1001), TOO_LONG},
      {repeated("\xC3\xA9", 1001), TOO_LONG},  // counted in code points, not bytes
  };
  // The service may already hold collections from another test, so the listing is compared with
  // this one and not expected to be empty.
  const json before = collections();
  for (const auto& route : routes()) {
    // Walked by position because a name can occur twice: for question_cases the first case_ids is
    // replaced while the second stays "c2", then the other way round.
    for (std::size_t p = 0; p < route.params.size(); ++p) {
      const std::string& name = route.params[p].first;
      // These carry text or a choice, not an identifier, so the rules for ids are not tried on
      // them.
      if (name == "question" || name == "content" || name == "action") continue;
      for (const auto& bad : bad_ids) {
        // The label is cut to 40 characters, or the ids of 1001 characters would flood a failure
        // message.
        SCOPED_TRACE(route.path + " " + name + " " + percent_encoded(bad.value).substr(0, 40));
        Params params = route.params;
        params[p].second = bad.value;
        const auto res = send(route, params);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 422);
        // The detail names the offending parameter and then the reason, such as "Invalid case_id:
        // not valid UTF-8". The whole body is compared as text.
        EXPECT_EQ(res->body, json({{"detail", "Invalid " + name + ": " + bad.reason}}).dump());
      }
    }
  }
  EXPECT_EQ(fake_->request_count(), 0u);  // nothing embedded, no model asked
  EXPECT_EQ(collections(), before);       // no collection made
  // Written raw, the id with a line feed would start a log line of its own that looks like a
  // genuine record.
  EXPECT_THAT(svc_->log_text(), Not(HasSubstr("\nZ [INFO] verquill: forged line")));
}

TEST_F(Identifiers, IdsOfTheFullLengthWorkOnPostAndGetRoutes) {
  // ASCII for the GET routes keeps the request line short; the multibyte id goes by POST.
  const std::string ascii_id = repeated("a", 1000);
  // 999 two-byte characters and one ASCII letter make exactly 1000 code points in 1999 bytes, so a
  // limit counted in bytes would refuse this id.
  const std::string wide_id = repeated("\xC3\xA9", 999) + "x";
  RouteCase store = routes()[0];
  store.params = {
      {"case_id", ascii_id}, {"content", "The lease was signed."}, {"source", ascii_id}};
  auto res = send(store, store.params);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;

  RouteCase document = routes()[2];
  document.params = {{"case_id", wide_id}, {"document_id", wide_id}};
  res = send(document, document.params);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // The document_id takes the place of the file name doc.txt as the source, and must come back
  // uncut.
  EXPECT_EQ(json::parse(res->body)["source"], wide_id);

  // The id is all letters "a", so it can go into the URL without escaping.
  const json described = get("/advisors/retrieval/describe_index/?case_id=" + ascii_id);
  EXPECT_EQ(described["count"], 1);
  const json answer =
      get("/advisors/retrieval/question_case/?question=lease%20signed&case_id=" + ascii_id);
  EXPECT_EQ(answer["sources"], json::array({ascii_id}));
  get("/advisors/pii/detect?case_id=" + ascii_id);
  // The collections are checked as a superset, since other tests may have left theirs in the
  // shared service.
  std::vector<std::string> names;
  for (const auto& entry : collections()) names.push_back(entry["name"]);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"case_" + ascii_id, "case_" + wide_id}));
}

}  // namespace
