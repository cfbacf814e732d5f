// Documents in real formats sent to store_document/ over HTTP: the text indexed is extracted by
// the content's format (PDF, scanned PDF, Word, e-mail with attachments, HTML), plain text is
// indexed as it always was, and files that cannot be read are refused with 422 naming the file
// and the reason, with nothing embedded or stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_openai/fake_openai.h"
#include "fixtures.h"
#include "service/service_process.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testsupport::ServiceProcess;
using namespace std::string_literals;

using Env = std::map<std::string, std::optional<std::string>>;

// Runs the service as a process against a fake model server and uploads files to it over HTTP. The
// fake records the texts it is asked to embed, and from those the tests tell what was extracted
// from a file.
struct Service {
  explicit Service(Env env = {}) {
    // Values passed by a test win, since emplace leaves a key alone that is already there. The
    // fake is up before the process that calls it.
    env.emplace("OPENAI_BASE_URL", fake.base_url());
    env.emplace("OPENAI_API_KEY", "sk-test");
    svc.emplace(ServiceProcess::Options{.env = std::move(env)});
  }

  // Returns the bare result, so that tests of refusals can look at the status themselves. The type
  // sent is application/octet-stream for all files, which tells the service nothing about their
  // format.
  httplib::Result store(const std::string& case_id, const std::string& bytes,
                        const std::string& filename) {
    auto client = svc->client();
    client.set_read_timeout(120, 0);
    return client.Post(
        "/advisors/retrieval/store_document/",
        httplib::MultipartFormDataItems{{"case_id", case_id, "", ""},
                                        {"document", bytes, filename, "application/octet-stream"}});
  }

  // For uploads that must succeed. A missing response gives a JSON null; a body that is not JSON
  // throws, which fails the test.
  json store_ok(const std::string& case_id, const std::string& bytes, const std::string& filename) {
    const auto res = store(case_id, bytes, filename);
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << filename << " -> " << res->body;
    return json::parse(res->body);
  }

  std::vector<std::string> embedded_texts() const { return fake.embedded_texts(); }

  // All embedded text, joined.
  std::string embedded() const {
    std::string all;
    for (const auto& t : embedded_texts()) all += t + "\n";
    return all;
  }

  json question(const std::string& case_id, const std::string& question) {
    auto client = svc->client();
    client.set_read_timeout(120, 0);
    const auto res = client.Get("/advisors/retrieval/question_case/",
                                httplib::Params{{"question", question}, {"case_id", case_id}},
                                httplib::Headers{});
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }

  // Does not check the status, as one test uses it to see that a case was never created. The id
  // goes into the path as it is, so it must need no encoding.
  json describe(const std::string& case_id) {
    const auto res = svc->client().Get("/advisors/retrieval/describe_index/?case_id=" + case_id);
    EXPECT_TRUE(res);
    return res ? json::parse(res->body) : json();
  }

  // Has to stand before svc: the process is then stopped before the fake it talks to is destroyed.
  FakeOpenAI fake;
  std::optional<ServiceProcess> svc;
};

TEST(StoreDocumentFormats, EachFormatIsIndexedAsItsText) {
  Service s;
  std::string docx_text;
  // The fixture also hands back the document's text, and the table below takes its first 40
  // characters as a part that must be present.
  const std::string docx = fixtures::docx_with_table_and_footnote(&docx_text);
  struct Case {
    std::string filename;
    std::string bytes;
    std::vector<std::string> present;  // in the embedded text
    std::vector<std::string> absent;
  };
  // What must be absent is the format's own markup and the script, which would show that raw bytes
  // were indexed. The pages of a PDF are joined by a line feed and a form feed, and the cells of a
  // table row by a tab.
  const std::vector<Case> cases = {
      // Named by content, not by extension: a PDF called .txt is a PDF.
      {"complaint.txt",
       fixtures::text_pdf({"Complaint for breach of contract", "Prayer for relief"}),
       {"Complaint for breach of contract\n\fPrayer for relief"},
       {"%PDF", "endobj"}},
      {"agreement.docx",
       docx,
       {docx_text.substr(0, 40), "Acme Corp\tSupplier", "premises"},
       {"<w:"}},
      {"ruling.html",
       "<!DOCTYPE html><html><head><title>Ruling</title><script>var leaked = 'SCRIPT SECRET';"
       "</script></head><body><p>The motion is granted.</p></body></html>",
       {"Ruling\nThe motion is granted."},
       {"SCRIPT SECRET", "<p>"}},
      {"exhibit-14.pdf",
       fixtures::scanned_pdf("Exhibit fourteen shows the invoice"),
       {"Exhibit fourteen shows the invoice"},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    const std::string case_id = "fmt" + std::to_string(++n);
    // Forgets the texts of the file before, so that present and absent are judged on this file
    // alone. The case id is new for each file as well: fmt1, fmt2 and so on.
    s.fake.clear();
    const json reply = s.store_ok(case_id, c.bytes, c.filename);
    EXPECT_EQ(reply["source"], c.filename);
    EXPECT_EQ(reply["chunks"], 1);
    const std::string text = s.embedded();
    for (const auto& p : c.present) EXPECT_THAT(text, HasSubstr(p));
    for (const auto& a : c.absent) EXPECT_THAT(text, ::testing::Not(HasSubstr(a)));
  }
}

TEST(StoreDocumentFormats, APdfIsAnsweredFrom) {
  Service s;
  s.store_ok("c1", fixtures::text_pdf({"The lease term is seven years", "Rent is due monthly"}),
             "lease.pdf");
  // The fake embeds by words: a question in the document's words finds it.
  const json answer = s.question("c1", "Is the lease term seven years?");
  EXPECT_THAT(answer["sources"], ElementsAre("lease.pdf"));
  const auto chats = s.fake.requests(FakeOpenAI::Endpoint::CHAT);
  ASSERT_EQ(chats.size(), 1u);
  // The passage is looked for in the raw body of the request to the model. That works because the
  // sentence has no characters that JSON would escape.
  EXPECT_THAT(chats[0].raw_body, HasSubstr("The lease term is seven years"));
}

TEST(StoreDocumentFormats, AMailAndEachAttachmentAreDocumentsOfTheCase) {
  Service s;
  // Of three attachments one can be read. The other two must not spoil the upload: the PNG has no
  // text to extract, and the last has a name that cannot serve as a source. The s after the PNG's
  // bytes keeps its zero bytes, which would otherwise end the string.
  const std::string mail = fixtures::mail(
      "Signed lease", "The signed lease is attached.",
      {{"lease.pdf", "application/pdf", fixtures::text_pdf({"Lease signed by both parties"})},
       {"logo.png", "image/png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s},
       // Decodes to a name with a line feed: no valid source, so it is left out.
       {"=?utf-8?Q?bad=0Aname.txt?=", "text/plain", "hidden words"}});
  const json reply = s.store_ok("m1", mail, "thread.eml");
  // Comparing the whole text makes an extra field fail too; the order of the keys plays no part,
  // as json sorts them. The 2 chunks are the mail's body and the PDF, one each, counted under the
  // mail's name.
  EXPECT_EQ(reply.dump(), json({{"message", "Document stored successfully"},
                                {"case_id", "m1"},
                                {"source", "thread.eml"},
                                {"chunks", 2}})
                              .dump());
  EXPECT_THAT(
      s.embedded_texts(),
      UnorderedElementsAre(HasSubstr("Subject: Signed lease\n\nThe signed lease is attached."),
                           "Lease signed by both parties"));
  EXPECT_THAT(s.question("m1", "Lease signed by both parties?")["sources"],
              ElementsAre("thread.eml/lease.pdf"));
  EXPECT_THAT(s.svc->log_text(),
              HasSubstr("Skipping attachment thread.eml/logo.png of case m1: unsupported format: "
                        "PNG image"));
  // The line feed in the name appears as "?" in the log, so a name from a mail cannot start a new
  // log line.
  EXPECT_THAT(s.svc->log_text(),
              HasSubstr("Skipping attachment thread.eml/bad?name.txt of case m1: Invalid source"));
  EXPECT_THAT(s.embedded(), ::testing::Not(HasSubstr("hidden words")));
}

TEST(StoreDocumentFormats, PlainTextIsIndexedExactlyAsBefore) {
  Service s;
  const std::string bytes = "Line one\r\nLine two\rcaf\xC3\xA9 \xFF stray";
  s.store_ok("t1", bytes, "notes.pdf");  // the name says PDF, the content is text
  // Line ends stay as they were, mixed kinds included, and so does the valid two-byte é. The lone
  // byte FF is no UTF-8 and is dropped, which leaves the spaces on both sides of it next to each
  // other.
  EXPECT_THAT(s.embedded_texts(), ElementsAre("Line one\r\nLine two\rcaf\xC3\xA9  stray"));
}

// All files go to the same case, so a single look at the end shows that not one of them left
// anything behind.
TEST(StoreDocumentFormats, UnreadableFilesAre422NamingTheFileAndTheReason) {
  Service s(Env{{"EXTRACT_MAX_PAGES", "2"}});
  const std::string three_pages = fixtures::text_pdf({"a", "b", "c"});
  // A password-protected Word file: a compound file holding an "EncryptedPackage" stream.
  std::string sealed_word = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s + std::string(500, '\0');
  // Writes the stream's name with a zero byte after each letter, the two-byte form in which such a
  // file holds names: 16 letters become 32 bytes.
  for (char c : std::string("EncryptedPackage")) sealed_word += std::string{c, '\0'};
  // The file names often contradict the content, and the reason follows the content. "\x7F" and
  // "ELF" are separate literals because E is a hex digit and would be read as part of the escape.
  const struct {
    std::string filename, bytes, detail;
  } cases[] = {
      {"sealed.pdf", fixtures::encrypted_pdf(),
       "Cannot extract text from 'sealed.pdf': encrypted: the PDF needs a password"},
      {"sealed.docx", sealed_word,
       "Cannot extract text from 'sealed.docx': encrypted: the Office document needs a password"},
      {"broken.pdf", "%PDF-1.7\n" + std::string(500, 'x'),
       "Cannot extract text from 'broken.pdf': corrupt PDF"},
      {"long.pdf", three_pages,
       "Cannot extract text from 'long.pdf': over the limit of 2 pages (3 pages)"},
      {"photo.txt", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s,
       "Cannot extract text from 'photo.txt': unsupported format: PNG image"},
      {"program",
       "\x7F"
       "ELF\x02\x01\x01\0\0\0\0\0"s,
       "Cannot extract text from 'program': unsupported format: executable"},
      {"data.bin", "abc\0def"s,
       "Cannot extract text from 'data.bin': unsupported format: binary data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    const auto res = s.store("u1", c.bytes, c.filename);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    const json body = json::parse(res->body);
    // Compares the beginning only, so a detail may go on after the reason, as a parser's own
    // message might.
    EXPECT_THAT(body["detail"].get<std::string>(), ::testing::StartsWith(c.detail));
  }
  // No embedding was asked for, so the refusals came before any call to the model server.
  EXPECT_EQ(s.fake.requests(FakeOpenAI::Endpoint::EMBEDDINGS).size(), 0u);
  EXPECT_EQ(s.describe("u1")["status"], "Not Found");
  // The service is still there and serves the next upload.
  EXPECT_EQ(s.store_ok("u1", fixtures::text_pdf({"fine"}), "fine.pdf")["chunks"], 1);
}

// A scan without OCR is no error: it is accepted with 0 chunks, and nothing is sent to be
// embedded.
TEST(StoreDocumentFormats, OcrCanBeSwitchedOff) {
  Service s(Env{{"OCR_ENABLED", "false"}});
  EXPECT_EQ(s.store_ok("o1", fixtures::scanned_pdf("Scanned words"), "scan.pdf")["chunks"], 0);
  EXPECT_EQ(s.fake.requests(FakeOpenAI::Endpoint::EMBEDDINGS).size(), 0u);
}

// A bad value must stop the service at the start, with a message naming the setting, and not show
// up at the first upload. The values cover unknown words, numbers out of range, and numbers with a
// unit such as "64MiB".
TEST(StoreDocumentFormats, BadExtractionSettingsStopStartUp) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"OCR_LANGUAGES", "eng+zz_missing"}, {"OCR_ENABLED", "maybe"},
      {"EXTRACT_MAX_PAGES", "0"},          {"EXTRACT_MAX_TEXT_BYTES", "ten"},
      {"EXTRACT_TIMEOUT_SECONDS", "-1"},   {"EXTRACT_MAX_DEPTH", "-1"},
      {"EXTRACT_WORKERS", "-2"},           {"EXTRACT_MAX_MEMORY_BYTES", "64MiB"},
      {"EXTRACT_MAX_MEMORY_BYTES", "lots"}};
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    // Does not wait for the service to be ready, since it is meant to exit and never will be.
    ServiceProcess bad({.env = {{key, value}}, .wait_ready = false});
    const auto exit = bad.wait_exit();
    // Fatal because the exit code is read next. An empty value means that the process did not end
    // in time.
    ASSERT_TRUE(exit);
    EXPECT_NE(*exit, 0);
    EXPECT_THAT(bad.stderr_text(), HasSubstr(key));
  }
  // A missing language is fine while OCR is off.
  ServiceProcess off({.env = {{"OCR_ENABLED", "off"}, {"OCR_LANGUAGES", "zz_missing"}}});
  EXPECT_TRUE(off.client().Get("/api/version"));
}

}  // namespace
