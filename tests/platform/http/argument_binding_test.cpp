// Binding a request's arguments to its route's parameters, from the query string and from a
// URL-encoded or multipart body as the body sink kept it: which value counts when one is
// repeated, what counts as missing, the refusal for a missing required parameter, and the files
// that bound file parts keep alive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/argument_binding.h"
#include "http/upload_sink.h"

using namespace std::string_literals;

namespace {

using platform::http::Arguments;
using platform::http::ParamSource;
using platform::http::ParamSpec;
using platform::http::Route;
using platform::http::detail::bind_arguments;
using platform::http::detail::BodySink;
using platform::http::detail::RequestLine;
using platform::http::detail::takes_form;

// Each case builds its input by hand: a route made of ParamSpecs, a raw query string and a body
// sink that has already been fed and finished. bind_arguments then fills an Arguments object and
// returns the refusal text, where an empty text means that binding succeeded. Multipart cases also
// write files to the fixture's directory, so counting its entries shows who still owns an upload.
// The last test needs neither sink nor directory, as takes_form looks at the route alone.
const std::string BOUNDARY = "xYzBoundary";

// `required` defaults to true, so the tables below pass the third argument only where a parameter
// is optional.
ParamSpec param(std::string name, ParamSource source, bool required = true) {
  ParamSpec p;
  p.name = std::move(name);
  p.source = source;
  p.required = required;
  return p;
}

Route route_with(std::vector<ParamSpec> params) {
  Route route;
  route.method = "POST";
  route.path = "/r";
  route.params = std::move(params);
  return route;
}

// One multipart part: a text field, or a file part when `filename` is given.
struct Part {
  std::string name;
  std::string content;
  // No value and an empty string differ here: an empty but present filename would still be written
  // as `filename=""`.
  std::optional<std::string> filename = std::nullopt;
  // When empty, the part gets no Content-Type line at all.
  std::string content_type = "";
};

// Names and filenames go in unescaped, so they must not hold a quote, and the content must not
// hold the delimiter line. {{"g", "x"}} becomes `--xYzBoundary`, the Content-Disposition line, a
// blank line, `x` and `--xYzBoundary--`, with CRLF after each.
std::string multipart_body(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    // The first CRLF makes the blank line that ends the part's headers. The one after the content
    // belongs to the delimiter that follows, so it is not expected in the bound value.
    body += "\r\n" + p.content + "\r\n";
  }
  return body + "--" + BOUNDARY + "--\r\n";
}

// None selects the discarding sink, but does not mean that the body is empty: one case below feeds
// `name=x` to it and still expects the field to be missing.
enum class Body { None, UrlEncoded, Multipart };

// A body sink fed `body` in pieces of 3 bytes, then finished.
BodySink sink_for(Body kind, const std::string& body, const std::filesystem::path& dir) {
  BodySink sink = kind == Body::UrlEncoded  ? BodySink::url_encoded()
                  : kind == Body::Multipart ? BodySink::multipart(BOUNDARY, dir)
                                            : BodySink::discard();
  // Three bytes are fewer than the 13 of `--xYzBoundary`, so each delimiter reaches the sink in
  // several pieces. substr shortens the last piece, and an empty body makes no call at all.
  for (std::size_t i = 0; i < body.size(); i += 3) sink.data(std::string_view(body).substr(i, 3));
  // Runs for an empty body too, so each case binds from a sink that has been told its body is
  // over.
  sink.finish();
  return sink;
}

// The query is given without a leading '?' and still percent-encoded, since decoding is part of
// what the cases check.
RequestLine request_with_query(std::string query) {
  RequestLine request;
  request.query = std::move(query);
  return request;
}

class HttpArgumentBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    // Tests within one process reuse the name one after another, which works because TearDown
    // removes the directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("verquill-binding-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Counts the direct entries of the directory without descending into subdirectories. The cast
  // turns the signed distance into a type that compares cleanly with 2u and 0u.
  std::size_t files_left() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                                  std::filesystem::directory_iterator()));
  }

  // Passed both to the multipart sink and to bind_arguments, so files_left() sees the files of
  // either.
  std::filesystem::path dir_;
};

TEST_F(HttpArgumentBinding, TextAndListParameters) {
  struct Case {
    const char* what;
    std::vector<ParamSpec> params;
    std::string query;
    Body body_kind;
    std::string body;
    std::string refusal;  // empty: bound
    // A nullopt here demands that the parameter is unbound, while "" demands that it is bound and
    // empty. Names left out of the map are not checked, and the defaults let a row stop after its
    // refusal.
    std::map<std::string, std::optional<std::string>> texts{};
    std::map<std::string, std::vector<std::string>> lists{};
  };
  const auto Q = ParamSource::Query;
  const auto L = ParamSource::QueryList;
  const auto F = ParamSource::FormField;
  const auto FL = ParamSource::FormList;
  // Query and form treat empty values differently: `q=` binds "", but `name=` counts as missing.
  // The last value is chosen before it is tested for emptiness, so `name=a&name=` does not fall
  // back to "a". Lists follow the same split: the query list `k=b&x=1&k=a&k=&k=b` keeps its "",
  // whereas the form list drops it. In `a%20b+c%2B` both %20 and '+' become spaces and %2B becomes
  // a plus sign, giving "a b c+".
  const std::vector<Case> cases = {
      {"a required query parameter", {param("q", Q)}, "q=1", Body::None, "", "", {{"q", "1"}}},
      {"the last of a repeated query parameter counts",
       {param("q", Q)},
       "q=1&other=x&q=2",
       Body::None,
       "",
       "",
       {{"q", "2"}}},
      {"an empty query value is given, not missing",
       {param("q", Q)},
       "q=",
       Body::None,
       "",
       "",
       {{"q", ""}}},
      {"a query name without '=' is given, empty",
       {param("q", Q)},
       "q",
       Body::None,
       "",
       "",
       {{"q", ""}}},
      {"query values are percent-decoded",
       {param("q", Q)},
       "q=a%20b+c%2B",
       Body::None,
       "",
       "",
       {{"q", "a b c+"}}},
      {"a required query parameter missing",
       {param("q", Q)},
       "other=1&Q=2",
       Body::None,
       "",
       "Missing required query parameter 'q'"},
      {"an optional query parameter missing",
       {param("q", Q, false)},
       "",
       Body::None,
       "",
       "",
       {{"q", std::nullopt}}},
      {"a query parameter is not taken from the body",
       {param("q", Q)},
       "",
       Body::UrlEncoded,
       "q=1",
       "Missing required query parameter 'q'"},
      {"a repeated query parameter keeps every value in order",
       {param("k", L)},
       "k=b&x=1&k=a&k=&k=b",
       Body::None,
       "",
       "",
       {},
       {{"k", {"b", "a", "", "b"}}}},
      {"a required repeated query parameter missing",
       {param("k", L)},
       "x=1",
       Body::None,
       "",
       "Missing required query parameter 'k' (give it at least once)"},
      {"an optional repeated query parameter missing is an empty list",
       {param("k", L, false)},
       "",
       Body::None,
       "",
       "",
       {},
       {{"k", {}}}},
      {"a URL-encoded form field",
       {param("name", F)},
       "",
       Body::UrlEncoded,
       "name=acme+co%21",
       "",
       {{"name", "acme co!"}}},
      {"the last of a repeated form field counts",
       {param("name", F)},
       "",
       Body::UrlEncoded,
       "name=a&name=b",
       "",
       {{"name", "b"}}},
      {"an empty required form field counts as missing",
       {param("name", F)},
       "",
       Body::UrlEncoded,
       "name=",
       "Missing required form field 'name'"},
      {"an empty optional form field is not bound",
       {param("name", F, false)},
       "",
       Body::UrlEncoded,
       "name=",
       "",
       {{"name", std::nullopt}}},
      {"an empty last form field hides an earlier value",
       {param("name", F, false)},
       "",
       Body::UrlEncoded,
       "name=a&name=",
       "",
       {{"name", std::nullopt}}},
      {"a form field is not taken from the query",
       {param("name", F)},
       "name=x",
       Body::None,
       "",
       "Missing required form field 'name'"},
      {"a form field of a body the route does not parse",
       {param("name", F)},
       "",
       Body::None,
       "name=x",
       "Missing required form field 'name'"},
      {"a multipart text field",
       {param("name", F)},
       "",
       Body::Multipart,
       multipart_body({{"name", "line 1\r\nline 2"}}),
       "",
       {{"name", "line 1\r\nline 2"}}},
      {"a multipart file part bound as a form field is read whole",
       {param("name", F)},
       "",
       Body::Multipart,
       multipart_body({{"name", "from a file", "n.txt", "text/plain"}}),
       "",
       {{"name", "from a file"}}},
      {"the last multipart part of a name counts",
       {param("name", F)},
       "",
       Body::Multipart,
       multipart_body({{"name", "first"}, {"other", "x"}, {"name", "second"}}),
       "",
       {{"name", "second"}}},
      {"an empty multipart field counts as missing",
       {param("name", F)},
       "",
       Body::Multipart,
       multipart_body({{"name", ""}}),
       "Missing required form field 'name'"},
      {"a repeated URL-encoded form field as a list keeps its values in order, empty ones left "
       "out",
       {param("k", FL)},
       "k=x",
       Body::UrlEncoded,
       "k=b&x=1&k=&k=a&k=b",
       "",
       {},
       {{"k", {"b", "a", "b"}}}},
      {"a repeated multipart field as a list, a file part read whole",
       {param("k", FL)},
       "",
       Body::Multipart,
       multipart_body({{"k", "first"},
                       {"other", "x"},
                       {"k", "from a file", "k.txt", "text/plain"},
                       {"k", ""}}),
       "",
       {},
       {{"k", {"first", "from a file"}}}},
      {"a required form list with only empty values counts as missing",
       {param("k", FL)},
       "",
       Body::UrlEncoded,
       "k=&k=",
       "Missing required form field 'k' (give it at least once)"},
      {"a form list is not taken from the query",
       {param("k", FL)},
       "k=a",
       Body::UrlEncoded,
       "",
       "Missing required form field 'k' (give it at least once)"},
      {"an optional form list missing is an empty list",
       {param("k", FL, false)},
       "",
       Body::Multipart,
       multipart_body({{"other", "x"}}),
       "",
       {},
       {{"k", {}}}},
      {"query and form together",
       {param("q", Q), param("k", L), param("name", F)},
       "k=1&q=x&k=2",
       Body::UrlEncoded,
       "name=n&q=ignored",
       "",
       {{"q", "x"}, {"name", "n"}},
       {{"k", {"1", "2"}}}},
      {"the first parameter missing is the one refused",
       {param("name", F), param("q", Q)},
       "",
       Body::None,
       "",
       "Missing required form field 'name'"},
      {"parameters before the missing one are bound",
       {param("q", Q), param("name", F), param("r", Q)},
       "q=1",
       Body::None,
       "",
       "Missing required form field 'name'",
       {{"q", "1"}, {"r", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sink and arguments are new for each row, so neither values nor uploads carry over from the
    // row before.
    BodySink sink = sink_for(c.body_kind, c.body, dir_);
    Arguments args;
    // A refusal does not end the checks, because values bound before it must stay readable: with
    // q, name and r in that order and only `q=1` sent, name is refused, q is still "1" and r is
    // unbound.
    EXPECT_EQ(bind_arguments(route_with(c.params), request_with_query(c.query), sink, dir_, args),
              c.refusal);
    for (const auto& [name, value] : c.texts) EXPECT_EQ(args.optional_text(name), value) << name;
    for (const auto& [name, values] : c.lists) EXPECT_EQ(args.list(name), values) << name;
  }
}

TEST_F(HttpArgumentBinding, FilePartsAreBoundWithTheirUploads) {
  // "absent" is optional so that binding succeeds without it, which the check for the exception
  // further down depends on.
  const Route route =
      route_with({param("document", ParamSource::FilePart), param("typed", ParamSource::FilePart),
                  param("absent", ParamSource::FilePart, false)});
  // The `s` suffix keeps the NUL byte; converted from a plain literal, the string would end after
  // "binary". The line that starts with two dashes resembles a delimiter and must stay part of the
  // content.
  const std::string content = "binary\0\xff data\r\n--not the boundary"s;
  // Held in an optional so that the arguments can be destroyed by hand while the directory is
  // still there to be counted.
  std::optional<Arguments> args(std::in_place);
  {
    // The sink lives only in this inner block, so everything checked after it has to be owned by
    // the arguments.
    BodySink sink =
        sink_for(Body::Multipart,
                 multipart_body({{"document", "an older version", "old.txt", "text/plain"},
                                 {"typed", "typed in a text field"},
                                 {"document", content, "report.bin", "application/octet-stream"}}),
                 dir_);
    // Stops the test on a refusal, since the lines below read files that are there only after a
    // successful binding.
    ASSERT_EQ(bind_arguments(route, RequestLine{}, sink, dir_, *args), "");
  }
  // A reference into the arguments, as is `typed` below; both may be used only until args.reset().
  const auto& document = args->file("document");
  EXPECT_EQ(document.filename, "report.bin");
  EXPECT_EQ(document.content_type, "application/octet-stream");
  // The 33 bytes include the NUL, the 0xff and the line break, so a length taken up to the first
  // NUL would be 6.
  EXPECT_EQ(document.size, content.size());
  EXPECT_EQ(document.read(), content);
  EXPECT_EQ(document.path.parent_path(), dir_);

  // A plain field given where a file is expected: its text is the file's content.
  const auto& typed = args->file("typed");
  EXPECT_EQ(typed.filename, "");
  EXPECT_EQ(typed.content_type, "");
  EXPECT_EQ(typed.read(), "typed in a text field");
  EXPECT_EQ(typed.path.parent_path(), dir_);

  // An optional file that was not sent is reported by an exception, not as an empty upload, so
  // callers can tell it from an empty file.
  EXPECT_THROW(args->file("absent"), std::logic_error);

  // The files of the bound parts live as long as the arguments.
  // The sink is gone, and with it the file of the part that a later one replaced.
  EXPECT_TRUE(std::filesystem::exists(document.path));
  EXPECT_TRUE(std::filesystem::exists(typed.path));
  // Three parts came in and two files remain, one for report.bin and one for the typed text.
  EXPECT_EQ(files_left(), 2u);
  // Destroys the arguments together with their uploads, after which `document` and `typed` refer
  // to nothing.
  args.reset();
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(HttpArgumentBinding, FilePartRefusals) {
  struct Case {
    const char* what;
    bool required;
    Body body_kind;
    std::string body;
    std::string refusal;
  };
  const std::string refusal =
      "Missing required file part 'f' (send it in a multipart/form-data body)";
  // A text field of the right name is accepted as a file only from a multipart body, as the test
  // above shows; the same field in a URL-encoded body is refused.
  const std::vector<Case> cases = {
      {"no body", true, Body::None, "", refusal},
      {"a URL-encoded field of that name", true, Body::UrlEncoded, "f=text", refusal},
      {"a multipart body without it", true, Body::Multipart, multipart_body({{"g", "x"}}), refusal},
      {"optional and absent", false, Body::Multipart, multipart_body({{"g", "x"}}), ""},
      // Unlike a form field, an empty part is given: an empty file.
      {"an empty part", true, Body::Multipart, multipart_body({{"f", "", "empty.txt"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BodySink sink = sink_for(c.body_kind, c.body, dir_);
    Arguments args;
    EXPECT_EQ(bind_arguments(route_with({param("f", ParamSource::FilePart, c.required)}),
                             RequestLine{}, sink, dir_, args),
              c.refusal);
    // Only the empty-part row gets in here. The optional row also has no refusal, but it has no
    // file either, and file("f") would throw.
    if (c.refusal.empty() && c.required) {
      EXPECT_EQ(args.file("f").size, 0u);
    }
  }
}

TEST(HttpTakesForm, OnlyRoutesWithAFormFieldOrAFilePart) {
  struct Case {
    const char* what;
    std::vector<ParamSpec> params;
    bool takes;
  };
  // Whether a parameter is required plays no part: an optional file part alone makes the route
  // take a form, while query parameters, single or list, do not.
  const std::vector<Case> cases = {
      {"no parameters", {}, false},
      {"query parameters only",
       {param("q", ParamSource::Query), param("k", ParamSource::QueryList)},
       false},
      {"a form field", {param("q", ParamSource::Query), param("f", ParamSource::FormField)}, true},
      {"a form list", {param("f", ParamSource::FormList)}, true},
      {"an optional file part", {param("f", ParamSource::FilePart, false)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(takes_form(route_with(c.params)), c.takes);
  }
}

}  // namespace
