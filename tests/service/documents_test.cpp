// Case documents over HTTP: archives of any layout (store_archive/, start_archive/), documents
// listed and deleted one by one, and unchanged documents never embedded twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fake_openai/fake_openai.h"
#include "service/service_process.h"
#include "service/uploads.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::eventually;
using testsupport::make_zip;
using testsupport::paragraphs;
using testsupport::ServiceProcess;
using testsupport::TempDir;
using testsupport::ZipEntry;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* RETRIEVAL = "/advisors/retrieval";

// The service with small chunks (see paragraphs()), a store of its own and the fake OpenAI.
struct Service {
  // emplace() leaves an existing key alone, so whatever a test passes in env wins over the
  // defaults below, including an entry set to nullopt.
  explicit Service(Env env = {}, const fs::path& store = {}) {
    env.emplace("OPENAI_BASE_URL", fake.base_url());
    env.emplace("OPENAI_API_KEY", "sk-test");
    env.emplace("CHUNK_SIZE", "100");
    // With no overlap each paragraph is one chunk of its own, which is what lets the tests predict
    // exact chunk counts and texts.
    env.emplace("CHUNK_OVERLAP", "0");
    // A store passed in lies outside scratch and so outlives this object; that is how two services
    // can use the same data one after the other.
    env.emplace("CHROMA_PERSIST_DIR", (store.empty() ? scratch.path() / "store" : store).string());
    // The directory has to exist before the process is told to use it. It belongs to this object
    // alone, so leftovers found in it come from this service.
    fs::create_directories(tmp_dir());
    env.emplace("TMPDIR", tmp_dir().string());
    // Started last, because the settings need the address of the fake and the scratch paths first.
    // That is also why svc is an optional.
    svc.emplace(ServiceProcess::Options{.env = std::move(env)});
  }

  fs::path tmp_dir() const { return scratch.path() / "tmp"; }
  // Nothing left of the uploads and extracted archives: the service's scratch directory is empty.
  bool tmp_dir_empty() const {
    // One kind of entry is tolerated: a directory with the service's run prefix that has nothing
    // inside. rfind(prefix, 0) can match only at position 0, so it tests how the name starts.
    for (const auto& entry : fs::directory_iterator(tmp_dir())) {
      if (entry.path().filename().string().rfind("verquill-run-", 0) != 0 ||
          !fs::is_empty(entry.path())) {
        return false;
      }
    }
    return true;
  }

  // Each call makes a new client, so a request running in another thread does not share a
  // connection with the test. The long timeout leaves room for ingestions of thousands of chunks,
  // which answer only when done.
  httplib::Client client() const {
    auto c = svc->client();
    c.set_read_timeout(120, 0);
    return c;
  }

  // A multipart POST, expecting `status`; the JSON reply.
  json post(const std::string& path, const httplib::MultipartFormDataItems& items,
            int status = 200) {
    auto res = client().Post(std::string(RETRIEVAL) + path, items);
    EXPECT_TRUE(res) << path;
    // EXPECT does not stop the helper, so without this return the lines below would dereference an
    // empty result. The caller gets a null JSON value instead.
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << path << " -> " << res->body;
    // parse() throws on a body that is not JSON, which GoogleTest reports as a failure of the
    // running test.
    return json::parse(res->body);
  }
  // A URL-encoded form POST, as a browser form or `curl -d` sends it.
  json post_form(const std::string& path, const httplib::Params& params, int status = 200) {
    auto res = client().Post(std::string(RETRIEVAL) + path, params);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << path << " -> " << res->body;
    return json::parse(res->body);
  }
  // The query goes out as given, so callers encode special characters themselves, with
  // url_encoded() or by hand.
  json get(const std::string& path_and_query, int status = 200) {
    auto res = client().Get(std::string(RETRIEVAL) + path_and_query);
    EXPECT_TRUE(res) << path_and_query;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << path_and_query << " -> " << res->body;
    return json::parse(res->body);
  }

  // The part has a file name, which makes it a file upload in the multipart body, while case_id
  // without one is a plain field.
  json archive(const std::string& case_id, const std::string& zip, int status = 200) {
    return post("/store_archive/",
                {{"case_id", case_id, "", ""}, {"archive", zip, "case.zip", "application/zip"}},
                status);
  }
  json content(const std::string& case_id, const std::string& text, const std::string& source) {
    return post_form("/store_content/",
                     {{"case_id", case_id}, {"content", text}, {"source", source}});
  }
  // Counts the chunks of a case, not its documents. The case needs an index: get() throws when the
  // reply has no number under "count".
  std::size_t count(const std::string& case_id) {
    return get("/describe_index/?case_id=" + case_id)["count"].get<std::size_t>();
  }
  // Counts calls since the last fake.clear(), so a test that expects none clears the fake first.
  std::size_t embedding_requests() const {
    return fake.requests(FakeOpenAI::Endpoint::EMBEDDINGS).size();
  }
  // One request can carry many chunks, so the size of this list counts embedded chunks, while
  // embedding_requests() counts calls.
  std::vector<std::string> embedded_texts() const {
    std::vector<std::string> texts;
    for (const auto& r : fake.requests(FakeOpenAI::Endpoint::EMBEDDINGS)) {
      for (const auto& t : r.body["input"]) texts.push_back(t.get<std::string>());
    }
    return texts;
  }

  // The order of these members matters. They are destroyed in reverse, so the service stops first,
  // then the fake it talks to, and the directory with its files goes last.
  TempDir scratch;
  FakeOpenAI fake;
  std::optional<ServiceProcess> svc;
};

// The archive's documents as {source: status}.
std::map<std::string, std::string> statuses(const json& reply) {
  std::map<std::string, std::string> out;
  // Should a source appear twice, the later status replaces the earlier one; a test that cares
  // about repeats or order uses sources_of().
  for (const auto& d : reply["documents"]) out[d["source"]] = d["status"];
  return out;
}

// Keeps the order of the reply, so that ElementsAre can check the sorting as well as the content.
std::vector<std::string> sources_of(const json& documents) {
  std::vector<std::string> out;
  for (const auto& d : documents) out.push_back(d["source"]);
  return out;
}

// The i-th paragraph of paragraphs(word, n): one chunk's exact text.
std::string paragraph(const std::string& word, int i) {
  // Builds i + 1 paragraphs and keeps what follows the last newline: for i = 4 that is the fifth,
  // which starts with "alpha4 alpha" when the word is alpha. Without a newline rfind() gives npos,
  // and npos + 1 wraps to 0, so the whole text is returned.
  const std::string text = paragraphs(word, i + 1);
  return text.substr(text.rfind('\n') + 1);
}

// Encodes spaces and nothing else, which will do for the plain words of paragraph(). Text with
// characters such as & or # would break the query.
std::string url_encoded(const std::string& text) {
  std::string out;
  for (char c : text) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

// The bodies of the chat requests that a question of `case_id` made: what the model was shown.
// Asked with a chunk's exact text, the question finds that chunk when the case still holds it.
std::vector<std::string> shown_to_the_model(Service& s, const std::string& case_id,
                                            const std::string& question) {
  // Wipes the record of earlier requests, embeddings included, so a test has to check its
  // embedding counts before it calls this.
  s.fake.clear();
  s.get("/question_case/?question=" + url_encoded(question) + "&case_id=" + case_id);
  std::vector<std::string> bodies;
  // The raw body is JSON text, in which quotes and newlines are escaped, so the callers search it
  // for text that needs no escaping.
  for (const auto& r : s.fake.requests(FakeOpenAI::Endpoint::CHAT)) bodies.push_back(r.raw_body);
  return bodies;
}

// The length is given because the literal contains zero bytes: built from the pointer alone, the
// string would end after 8 bytes instead of 16.
const std::string PNG_HEADER = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A case folder as a user zips it on a Mac: nested folders, hidden files, resource forks.
std::string case_folder_zip() {
  // Ten entries, of which six are reported as documents and three of those are indexed. The folder
  // entry, the two hidden files and the resource fork are dropped without a report. The CRLF in
  // notes.md is there to show that line ends are normalised.
  return make_zip({
      {"case/", ""},
      {"case/pleadings/complaint.txt", paragraphs("complaint", 3)},
      {"case/exhibits/2023/letter.txt", paragraphs("letter", 2)},
      {"notes.md", "# Notes\r\nWitness list pending."},
      {"case/.DS_Store", "hidden"},
      {".secret/key.txt", "hidden folder"},
      {"__MACOSX/case/pleadings/._complaint.txt", "resource fork"},
      {"case/scan.bin", std::string("\x01\x02\0\0binary\0", 11)},
      {"case/photo.png", PNG_HEADER},
      {"case/blank.txt", " \n\t "},
  });
}

TEST(StoreArchive, IndexesEveryDocumentAtAnyDepthAndReportsEachOne) {
  Service s;
  const json reply = s.archive("acme", case_folder_zip());
  EXPECT_EQ(reply["message"], "Archive indexed");
  EXPECT_EQ(reply["case_id"], "acme");
  EXPECT_EQ(reply["files_indexed"], 3);
  // Three chunks from the complaint, two from the letter and one from the notes.
  EXPECT_EQ(reply["total_chunks"], 3 + 2 + 1);
  // Sorted by source; hidden files and resource forks are not documents of the case.
  EXPECT_THAT(sources_of(reply["documents"]),
              ElementsAre("case/blank.txt", "case/exhibits/2023/letter.txt", "case/photo.png",
                          "case/pleadings/complaint.txt", "case/scan.bin", "notes.md"));
  // The format tells the two kinds of skipping apart: a blank text file was recognised as text and
  // found empty, while the image and the binary file have no format at all.
  const json expected = json::parse(R"([
    {"source": "case/blank.txt", "format": "text", "status": "skipped", "chunks": 0,
     "detail": "no text"},
    {"source": "case/exhibits/2023/letter.txt", "format": "text", "status": "indexed",
     "chunks": 2, "detail": null},
    {"source": "case/photo.png", "format": null, "status": "skipped", "chunks": 0,
     "detail": "unsupported format: PNG image"},
    {"source": "case/pleadings/complaint.txt", "format": "text", "status": "indexed",
     "chunks": 3, "detail": null},
    {"source": "case/scan.bin", "format": null, "status": "skipped", "chunks": 0,
     "detail": "unsupported format: binary data"},
    {"source": "notes.md", "format": "text", "status": "indexed", "chunks": 1, "detail": null}
  ])");
  EXPECT_EQ(reply["documents"], expected);
  // Key order as written by the service.
  EXPECT_EQ(reply["documents"][0].dump(),
            R"({"source":"case/blank.txt","format":"text","status":"skipped","chunks":0,)"
            R"("detail":"no text"})");

  // What the store holds has to agree with the total that the reply gave.
  EXPECT_EQ(s.count("acme"), 6u);
  // Hidden content must not even be sent out for embedding; its absence from the reply alone would
  // not prove that.
  for (const auto& text : s.embedded_texts()) {
    EXPECT_THAT(text, Not(HasSubstr("hidden")));
    EXPECT_THAT(text, Not(HasSubstr("resource fork")));
  }
  // The CRLF of the file has become a single newline by the time the text is embedded.
  EXPECT_THAT(s.embedded_texts(), ::testing::Contains("# Notes\nWitness list pending."));
  EXPECT_TRUE(s.tmp_dir_empty());
  // Each document answers under its path inside the archive.
  const json answer = s.get("/question_case/?question=letter0%20letter&case_id=acme");
  EXPECT_THAT(answer["sources"].get<std::vector<std::string>>(),
              ::testing::Contains("case/exhibits/2023/letter.txt"));
}

TEST(StoreArchive, OneFailingDocumentDoesNotFailTheArchive) {
  // One worker sends the requests one after the other, so the failure queued below is sure to meet
  // the first of them.
  Service s(Env{{"INGEST_EMBED_WORKERS", "1"}});
  // Three documents of 60 chunks: two embedding requests (documents gathered until they reach
  // 100 chunks); the first is refused.
  s.fake.enqueue_embeddings(
      FakeOpenAI::Outcome::fail(FakeOpenAI::Failure::bad_request("no such input")));
  // a.txt brings 60 chunks and b.txt makes it 120, which passes 100 and closes the first request;
  // c.txt goes alone in the second.
  const json reply = s.archive("c", make_zip({{"a.txt", paragraphs("alpha", 60)},
                                              {"b.txt", paragraphs("beta", 60)},
                                              {"c.txt", paragraphs("gamma", 60)}}));
  // The refused request held chunks of two documents, so both fail together, and the one in the
  // other request is stored.
  EXPECT_EQ(statuses(reply), (std::map<std::string, std::string>{
                                 {"a.txt", "failed"}, {"b.txt", "failed"}, {"c.txt", "indexed"}}));
  EXPECT_EQ(reply["files_indexed"], 1);
  EXPECT_EQ(reply["total_chunks"], 60);
  EXPECT_THAT(reply["documents"][0]["detail"].get<std::string>(), HasSubstr("no such input"));
  EXPECT_EQ(reply["documents"][0]["chunks"], 0);
  EXPECT_EQ(s.count("c"), 60u);
  const json listed = s.get("/documents/?case_id=c");
  // A failed document gets no entry in the list, so nothing makes it look stored when it is sent
  // again.
  EXPECT_THAT(sources_of(listed["documents"]), ElementsAre("c.txt"));

  // Sent again, the failed ones are indexed and the indexed one is left as it is.
  s.fake.clear();
  EXPECT_EQ(statuses(s.archive("c", make_zip({{"a.txt", paragraphs("alpha", 60)},
                                              {"b.txt", paragraphs("beta", 60)},
                                              {"c.txt", paragraphs("gamma", 60)}}))),
            (std::map<std::string, std::string>{
                {"a.txt", "indexed"}, {"b.txt", "indexed"}, {"c.txt", "unchanged"}}));
  // Two documents of 60 chunks; c.txt adds nothing because it was already stored.
  EXPECT_EQ(s.embedded_texts().size(), 120u);
}

TEST(StoreArchive, RefusesWhatIsNotAZipAndArchivesPastTheLimits) {
  Service s(Env{{"ZIP_MAX_ENTRIES", "2"}});
  // Both routes refuse with the same status and text. The background one does so in its own reply,
  // without handing out a job that would fail later.
  for (const std::string path : {"/store_archive/", "/start_archive/"}) {
    SCOPED_TRACE(path);
    const json not_zip = s.post(
        path,
        {{"case_id", "c", "", ""}, {"archive", "just some text", "notes.zip", "application/zip"}},
        422);
    EXPECT_THAT(not_zip["detail"].get<std::string>(), HasSubstr("notes.zip: not a ZIP archive"));
    const json too_many = s.post(
        path,
        {{"case_id", "c", "", ""},
         {"archive", make_zip({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}}), "x.zip", ""}},
        413);
    EXPECT_EQ(too_many["detail"], "ZIP archive holds more than 2 entries");
  }
  EXPECT_EQ(s.embedding_requests(), 0u);
  // The refusal comes before an index is made, so the case does not exist afterwards, not even as
  // an empty one.
  EXPECT_EQ(s.get("/describe_index/?case_id=c")["status"], "Not Found");
  EXPECT_TRUE(s.tmp_dir_empty());
}

TEST(StoreArchive, SourcesAreConfinedPathsInsideTheArchive) {
  Service s;
  // Parent steps, a leading slash, a drive letter and "." steps are removed and backslashes become
  // slashes, so "../../etc/escape.txt" ends up as "etc/escape.txt". The name of 1001 characters is
  // one over the limit.
  const json reply = s.archive("c", make_zip({{"../../etc/escape.txt", "Up and out."},
                                              {"/abs/rooted.txt", "Rooted."},
                                              {"C:\\win\\drive.txt", "Windows."},
                                              {"same/./dup.txt", "first"},
                                              {"same/dup.txt", "second wins"},
                                              {"bad\nname.txt", "A control character."},
                                              {std::string(1001, 'n'), "Too long a name."}}));
  // Names that a client could not send as a source are refused the same way.
  std::map<std::string, json> details;
  // Keyed by source rather than by position, so the checks below do not depend on where the odd
  // names are sorted.
  for (const auto& d : reply["documents"]) details[d["source"]] = d["detail"];
  EXPECT_EQ(details["bad\nname.txt"], "Invalid source: control characters are not allowed");
  EXPECT_EQ(details[std::string(1001, 'n')], "Invalid source: longer than 1000 characters");
  // Seven entries give six documents, because the two spellings of same/dup.txt become one source.
  EXPECT_EQ(statuses(reply),
            (std::map<std::string, std::string>{{"abs/rooted.txt", "indexed"},
                                                {"bad\nname.txt", "skipped"},
                                                {std::string(1001, 'n'), "skipped"},
                                                {"etc/escape.txt", "indexed"},
                                                {"same/dup.txt", "indexed"},
                                                {"win/drive.txt", "indexed"}}));
  // The entry that loses to a later one of the same source is dropped before embedding, not stored
  // and then overwritten.
  EXPECT_THAT(s.embedded_texts(), Not(::testing::Contains("first")));
  EXPECT_TRUE(s.tmp_dir_empty());
}

// A deletion of the case wins over an archive being indexed: the writes after it fail, the
// request answers 409, and the collection does not come back.
TEST(StoreArchive, DeletedCaseStopsTheArchiveWith409) {
  // With one worker the two documents are embedded in turn, so the gate holds back the second and
  // not the first.
  Service s(Env{{"INGEST_EMBED_WORKERS", "1"}});
  // 100 chunks are enough to fill a request, so each document gets a request of its own.
  const std::string zip =
      make_zip({{"a.txt", paragraphs("alpha", 100)}, {"b.txt", paragraphs("bravo", 100)}});
  s.fake.close_gate_after(1);  // the first document's embeddings pass, the second's are held
  // The upload cannot return while the gate is closed, so it runs in its own thread. The future's
  // destructor waits for that thread, so the captured references stay valid even if an ASSERT
  // leaves the test early.
  auto ingestion = std::async(std::launch::async, [&] {
    return s.client().Post(
        std::string(RETRIEVAL) + "/store_archive/",
        httplib::MultipartFormDataItems{{"case_id", "c1", "", ""},
                                        {"archive", zip, "case.zip", "application/zip"}});
  });
  // Waits until the first document is written, so that the deletion hits a case that already holds
  // chunks. value() supplies 0 for a reply without a count, as before the index exists.
  ASSERT_TRUE(eventually([&] {
    auto res = s.client().Get(std::string(RETRIEVAL) + "/describe_index/?case_id=c1");
    return res && json::parse(res->body).value("count", 0) == 100;
  }));
  s.post_form("/delete_case_index/", {{"case_id", "c1"}});
  // Opened only after the deletion, so that the second document reaches the store when its case is
  // already gone.
  s.fake.open_gate();
  const auto reply = ingestion.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 409);
  EXPECT_EQ(json::parse(reply->body)["detail"], "Case c1 was deleted during ingestion");
  // The late write must not create the case anew with just the second document in it.
  EXPECT_EQ(s.get("/describe_index/?case_id=c1")["status"], "Not Found");
  EXPECT_TRUE(s.tmp_dir_empty());
}

// ---------------------------------------------------------------------------------------------
// Unchanged documents, changed ones, and the embedding model

TEST(Fingerprints, UnchangedDocumentsAreNeverEmbeddedTwice) {
  Service s;
  const std::string zip = case_folder_zip();
  const json first = s.archive("acme", zip);
  // Makes the zero expected below meaningful: the first run did embed something.
  ASSERT_GT(s.embedding_requests(), 0u);

  s.fake.clear();
  const json again = s.archive("acme", zip);
  EXPECT_EQ(s.embedding_requests(), 0u);
  // Unchanged documents still count as indexed, so the totals describe what the case holds and not
  // the work done by this request.
  EXPECT_EQ(again["files_indexed"], first["files_indexed"]);
  EXPECT_EQ(again["total_chunks"], first["total_chunks"]);
  // Both replies are sorted by source, so the same position means the same document.
  for (std::size_t i = 0; i < again["documents"].size(); ++i) {
    const json& was = first["documents"][i];
    const json& now = again["documents"][i];
    EXPECT_EQ(now["source"], was["source"]);
    EXPECT_EQ(now["chunks"], was["chunks"]);
    // Only "indexed" turns into "unchanged"; a skipped file is skipped again, as there is nothing
    // stored to compare it with.
    EXPECT_EQ(now["status"], was["status"] == "indexed" ? "unchanged" : was["status"]);
  }

  // The same text sent through store_content/ is the same document: the same reply as the
  // first time, nothing embedded.
  const json same = s.content("acme", paragraphs("letter", 2), "case/exhibits/2023/letter.txt");
  // Comparing the dumped text checks the order of the keys too, and that no extra field tells the
  // caller the document was unchanged.
  EXPECT_EQ(same.dump(), json({{"message", "Content stored successfully"},
                               {"case_id", "acme"},
                               {"source", "case/exhibits/2023/letter.txt"},
                               {"chunks", 2}})
                             .dump());
  // And through store_document/.
  const json doc =
      s.post("/store_document/", {{"case_id", "acme", "", ""},
                                  {"document", paragraphs("letter", 2), "l.txt", ""},
                                  {"document_id", "case/exhibits/2023/letter.txt", "", ""}});
  // The file was sent as l.txt, yet document_id decides the source. Had the file name been used,
  // this would have been a new document with embeddings of its own.
  EXPECT_EQ(doc["chunks"], 2);
  EXPECT_EQ(s.embedding_requests(), 0u);
  EXPECT_EQ(s.count("acme"), 6u);
}

TEST(Fingerprints, AChangedShorterDocumentLeavesNoStaleChunk) {
  Service s;
  struct Version {
    const char* how;
    std::function<void(const std::string& text)> store;
  };
  // The three ways of storing a document have to replace an earlier version alike, so the loop
  // below runs the same steps on each. The lambdas refer to s, which outlives them.
  const std::vector<Version> routes = {
      {"archive",
       [&](const std::string& text) {
         s.archive("c", make_zip({{"brief.txt", text}, {"other.txt", paragraphs("other", 1)}}));
       }},
      {"store_content", [&](const std::string& text) { s.content("c", text, "brief.txt"); }},
      {"store_document",
       [&](const std::string& text) {
         s.post("/store_document/",
                {{"case_id", "c", "", ""}, {"document", text, "brief.txt", "text/plain"}});
       }},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.how);
    // Each pass starts from an empty case. On the first pass there is nothing to delete yet, and
    // the helper still expects 200, so deleting an absent case is no error.
    s.post_form("/delete_case_index/", {{"case_id", "c"}});
    // A neighbour whose single chunk must survive the replacement. The archive route sends it
    // again with the same text, so it adds nothing to the embedding count there.
    s.content("c", paragraphs("other", 1), "other.txt");
    route.store(paragraphs("alpha", 5));
    ASSERT_EQ(s.count("c"), 6u);
    // The fifth chunk is chosen because the new version has just two: overwriting chunks by
    // position would leave this one behind.
    EXPECT_THAT(shown_to_the_model(s, "c", paragraph("alpha", 4)),
                ElementsAre(HasSubstr(paragraph("alpha", 4))));
    // Clears away what the first version and the question above have recorded, so that the count
    // below covers the new version alone.
    s.fake.clear();
    route.store(paragraphs("beta", 2));
    EXPECT_EQ(s.embedded_texts().size(), 2u);  // the new version only
    // One chunk of the neighbour and two of the new version; with leftovers of the old one there
    // would be more.
    EXPECT_EQ(s.count("c"), 3u);

    // No chunk of the earlier version is served as evidence any more; the new one is.
    for (const auto& body : shown_to_the_model(s, "c", paragraph("alpha", 4))) {
      EXPECT_THAT(body, Not(HasSubstr("alpha4 alpha")));
    }
    // ElementsAre with one matcher also demands that the question led to exactly one chat request.
    EXPECT_THAT(shown_to_the_model(s, "c", paragraph("beta", 1)),
                ElementsAre(HasSubstr(paragraph("beta", 1))));
    const json listed = s.get("/documents/?case_id=c");
    ASSERT_EQ(listed["documents"].size(), 2u);
    EXPECT_EQ(listed["documents"][0]["source"], "brief.txt");
    EXPECT_EQ(listed["documents"][0]["chunks"], 2);
  }
}

// A document of more chunks than one write takes goes in parts; its entry follows each part and
// takes the fingerprint only with the last, so a document cut short is embedded anew.
TEST(Fingerprints, LongDocumentsGoInPartsAndOneCutShortIsEmbeddedAgain) {
  Service s;
  const std::string long_text = paragraphs("alpha", 2100);  // three parts: 1024, 1024, 52
  EXPECT_EQ(s.content("c", long_text, "long.txt")["chunks"], 2100);
  EXPECT_EQ(s.count("c"), 2100u);
  EXPECT_EQ(s.get("/documents/?case_id=c")["documents"][0]["chunks"], 2100);
  s.fake.clear();
  EXPECT_EQ(s.content("c", long_text, "long.txt")["chunks"], 2100);
  EXPECT_EQ(s.embedding_requests(), 0u) << "stored whole: unchanged";

  // A shorter version of two parts replaces every chunk of the longer one.
  const std::string shorter = paragraphs("beta", 1100);
  // 1100 chunks go as 1024 and 76. The 1000 chunks by which the longer version exceeds them have
  // to go as well, as the count below confirms.
  EXPECT_EQ(s.content("c", shorter, "long.txt")["chunks"], 1100);
  EXPECT_EQ(s.count("c"), 1100u);
  EXPECT_EQ(s.get("/documents/?case_id=c")["documents"][0]["chunks"], 1100);

  // The second part of a new version fails: the first part stays written, listed as what the
  // case holds, and the same text sent again is embedded again rather than called unchanged.
  const std::string third = paragraphs("gamma", 1500);
  s.fake.clear();
  // Outcomes are used up in order: the empty one lets the first embedding request through, and the
  // next is refused. The 1500 chunks go as 1024 and 476, so the failure comes after the first part
  // is written.
  s.fake.enqueue_embeddings({});
  s.fake.enqueue_embeddings(FakeOpenAI::Outcome::fail(FakeOpenAI::Failure::bad_request("no")));
  s.post_form("/store_content/", {{"case_id", "c"}, {"source", "long.txt"}, {"content", third}},
              500);
  const json listed = s.get("/documents/?case_id=c");
  ASSERT_EQ(listed["documents"].size(), 1u);
  // Compared with the store rather than with a fixed number: the list has to tell what the case
  // really holds after the failure.
  EXPECT_EQ(listed["documents"][0]["chunks"], json(s.count("c")));
  s.fake.clear();
  EXPECT_EQ(s.content("c", third, "long.txt")["chunks"], 1500);
  // Here the fingerprint makes the difference. The cut-short version did not get one, so the same
  // text does not pass for unchanged.
  EXPECT_GT(s.embedding_requests(), 0u);
  EXPECT_EQ(s.count("c"), 1500u);
  s.fake.clear();
  // Now that the last part has been written, the fingerprint is in place and sending the text
  // again costs nothing.
  EXPECT_EQ(s.content("c", third, "long.txt")["chunks"], 1500);
  EXPECT_EQ(s.embedding_requests(), 0u);
}

TEST(Fingerprints, ZipOfTextsRecordsDocumentsAndSkipsUnchangedOnes) {
  Service s;
  // a.txt stays the same in each call and only b.txt varies, so any embedding after the first call
  // must come from b.txt.
  auto zip_texts = [&](const std::string& b_text) {
    return s.post(
        "/store_zip_texts/",
        {{"case_id", "z", "", ""},
         {"zip_file", make_zip({{"text/a.txt", paragraphs("alpha", 3)}, {"text/b.txt", b_text}}),
          "case.zip", "application/zip"}});
  };
  const json first = zip_texts(paragraphs("bravo", 4));
  EXPECT_EQ(first["total_chunks"], 7);
  s.fake.clear();
  // The reply of this route does not say that documents were unchanged, so the two replies can be
  // compared whole.
  EXPECT_EQ(zip_texts(paragraphs("bravo", 4)), first);  // the same reply, nothing embedded
  EXPECT_EQ(s.embedding_requests(), 0u);

  zip_texts(paragraphs("charlie", 1));  // b.txt changed and shorter
  // Exactly one text: the new b.txt. The three chunks of a.txt are not sent again.
  EXPECT_EQ(s.embedded_texts(), std::vector<std::string>{paragraph("charlie", 0)});
  // Three chunks of a.txt and one of the new b.txt; the four old ones are gone.
  EXPECT_EQ(s.count("z"), 4u);
  const json listed = s.get("/documents/?case_id=z");
  // This route names a document by its file name alone, without the text/ folder, whereas
  // store_archive/ keeps the whole path.
  EXPECT_THAT(sources_of(listed["documents"]), ElementsAre("a.txt", "b.txt"));
  EXPECT_EQ(listed["documents"][1]["chunks"], 1);
}

// Vectors made without a key (zero vectors) are never found again; once a key is set, the
// same documents are embedded for real instead of being taken as unchanged.
TEST(Fingerprints, ZeroVectorsWithoutAKeyAreEmbeddedAgainOnceAKeyIsSet) {
  // Declared outside the block so that the data outlives the first service, which has to stop
  // before the second opens the same store.
  TempDir store;
  const std::string zip = make_zip({{"a.txt", paragraphs("alpha", 2)}});
  {
    Service keyless(Env{{"OPENAI_API_KEY", std::nullopt}}, store.path() / "db");
    // Given first, so the key the fixture adds does not replace it.
    EXPECT_EQ(statuses(keyless.archive("c", zip))["a.txt"], "indexed");
    EXPECT_EQ(keyless.content("c", "A keyless note.", "note.txt")["chunks"], 1);
    EXPECT_EQ(keyless.embedding_requests(), 0u);
    // As long as there is still no key, the stored zero vectors are good enough and the document
    // is left alone.
    EXPECT_EQ(statuses(keyless.archive("c", zip))["a.txt"], "unchanged");
  }
  Service keyed(Env{}, store.path() / "db");
  EXPECT_EQ(statuses(keyed.archive("c", zip))["a.txt"], "indexed");
  EXPECT_EQ(keyed.content("c", "A keyless note.", "note.txt")["chunks"], 1);
  // Two chunks of a.txt and one of the note, all embedded afresh although their text has not
  // changed.
  EXPECT_EQ(keyed.embedded_texts().size(), 3u);
  // Still three: the new vectors replace the old entries instead of joining them.
  EXPECT_EQ(keyed.count("c"), 3u);
  keyed.fake.clear();
  EXPECT_EQ(statuses(keyed.archive("c", zip))["a.txt"], "unchanged");
  EXPECT_EQ(keyed.embedding_requests(), 0u);
  // Finding a.txt by its own words shows that the vectors now stored can be searched.
  const json answer = keyed.get("/question_case/?question=alpha1%20alpha&case_id=c");
  EXPECT_THAT(answer["sources"].get<std::vector<std::string>>(), ::testing::Contains("a.txt"));
}

// ---------------------------------------------------------------------------------------------
// Documents one by one

TEST(Documents, ListedBySourceAndDeletedOneByOne) {
  Service s;
  // The name is written as UTF-8 bytes, so it does not depend on the encoding of this source file.
  // Its first byte lies above the ASCII range, which puts it last in the list.
  s.content("c", "Hello there.", "\xc3\xa9t\xc3\xa9.txt");  // "été.txt"
  s.content("c", paragraphs("zeta", 2), "Zeta.txt");
  s.archive("c", make_zip({{"memos/alpha.txt", paragraphs("alpha", 3)}}));

  const json listed = s.get("/documents/?case_id=c");
  EXPECT_EQ(listed["case_id"], "c");
  // Code point order: "Z" < "m" < "é".
  EXPECT_THAT(sources_of(listed["documents"]),
              ElementsAre("Zeta.txt", "memos/alpha.txt", "\xc3\xa9t\xc3\xa9.txt"));
  const json& hello = listed["documents"][2];
  EXPECT_EQ(hello["format"], "text");
  EXPECT_EQ(hello["chunks"], 1);
  // Characters of the text "Hello there.", counting the space and the full stop.
  EXPECT_EQ(hello["characters"], 12);
  EXPECT_EQ(hello["sha256"], "23ea498e82f4435b1c135324eedef4ba64061600897077bf76082a50b41a9c13");
  // The time is in UTC, marked by the Z, and the milliseconds may be left out.
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?Z)");
  for (const auto& d : listed["documents"]) {
    EXPECT_TRUE(std::regex_match(d["ingested_at"].get<std::string>(), iso)) << d.dump();
    // Collects the keys in the order of the reply, which ordered_json preserves, so a renamed,
    // added or moved field fails here.
    EXPECT_EQ(std::vector<std::string>(
                  {"source", "format", "chunks", "characters", "sha256", "ingested_at"}),
              [&] {
                std::vector<std::string> keys;
                for (const auto& [k, v] : d.items()) keys.push_back(k);
                return keys;
              }());
  }
  EXPECT_EQ(listed["documents"][1]["chunks"], 3);

  // Asked before the deletion to show that the question does find this chunk; otherwise its
  // absence afterwards would prove nothing.
  EXPECT_THAT(shown_to_the_model(s, "c", paragraph("alpha", 1)),
              ElementsAre(HasSubstr(paragraph("alpha", 1))));
  const json deleted =
      s.post_form("/delete_document/", {{"case_id", "c"}, {"source", "memos/alpha.txt"}});
  EXPECT_EQ(deleted.dump(), json({{"message", "Document deleted"},
                                  {"case_id", "c"},
                                  {"source", "memos/alpha.txt"},
                                  {"chunks", 3}})
                                .dump());
  // One chunk of the greeting and two of Zeta.txt remain.
  EXPECT_EQ(s.count("c"), 3u);
  EXPECT_THAT(sources_of(s.get("/documents/?case_id=c")["documents"]),
              ElementsAre("Zeta.txt", "\xc3\xa9t\xc3\xa9.txt"));
  for (const auto& body : shown_to_the_model(s, "c", paragraph("alpha", 1))) {
    EXPECT_THAT(body, Not(HasSubstr("alpha1 alpha")));
  }

  // Multipart works as well as URL-encoded.
  EXPECT_EQ(s.post("/delete_document/",
                   {{"case_id", "c", "", ""}, {"source", "Zeta.txt", "", ""}})["chunks"],
            2);

  // The request is kept as a function so that it runs inside the loop, under its own trace. The
  // helper checks the 404, and the loop then checks which of the two reasons was given.
  struct Missing {
    const char* what;
    std::function<json()> ask;
    std::string detail;
  };
  const std::vector<Missing> missing = {
      {"deleted already",
       [&] {
         return s.post_form("/delete_document/", {{"case_id", "c"}, {"source", "Zeta.txt"}}, 404);
       },
       "Document Zeta.txt not found in case c"},
      {"never stored",
       [&] {
         return s.post_form("/delete_document/", {{"case_id", "c"}, {"source", "nope"}}, 404);
       },
       "Document nope not found in case c"},
      {"delete in a case without an index",
       [&] {
         return s.post_form("/delete_document/", {{"case_id", "ghost"}, {"source", "a"}}, 404);
       },
       "Case ghost has no index"},
      {"list a case without an index", [&] { return s.get("/documents/?case_id=ghost", 404); },
       "Case ghost has no index"},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.what);
    EXPECT_EQ(m.ask()["detail"], m.detail);
  }
  // Asking about an unknown case must not create it.
  EXPECT_EQ(s.get("/describe_index/?case_id=ghost")["status"], "Not Found");

  // A case whose documents are all deleted lists none.
  s.post_form("/delete_document/", {{"case_id", "c"}, {"source", "\xc3\xa9t\xc3\xa9.txt"}});
  // An emptied case keeps its index, so the list answers 200 with no documents, unlike the 404 of
  // a case that has no index.
  EXPECT_EQ(s.get("/documents/?case_id=c")["documents"], json::array());
  EXPECT_EQ(s.count("c"), 0u);
}

// ---------------------------------------------------------------------------------------------
// The archive as a background job

TEST(StartArchive, RunsAsAJobPolledToTheSameReply) {
  Service s;
  const std::string zip = make_zip({{"a/one.txt", paragraphs("one", 2)},
                                    {"b/two.txt", paragraphs("two", 3)},
                                    {"bin.dat", std::string("\0\0\0", 3)}});
  const json started = s.post("/start_archive/", {{"case_id", "jobs", "", ""},
                                                  {"archive", zip, "case.zip", "application/zip"}});
  ASSERT_TRUE(started["job_id"].is_string());
  EXPECT_EQ(started["status"], "pending");
  // Just the id and the status; progress and result come from polling.
  EXPECT_EQ(started.size(), 2u);

  json status;
  // status is declared outside the lambda so that the last reply can be examined afterwards. A
  // failed job also ends the wait, and the ASSERT below then prints the whole reply.
  ASSERT_TRUE(eventually([&] {
    status = s.get("/status?job_id=" + started["job_id"].get<std::string>());
    return status["status"] != "pending";
  }));
  ASSERT_EQ(status["status"], "done") << status.dump();
  // The skipped bin.dat counts as a finished document, hence 3/3, though the five chunks come from
  // the other two.
  EXPECT_EQ(status["progress"], "Indexed 3/3 documents, 5 chunks\u2026");
  EXPECT_EQ(status["error"], nullptr);
  const json& result = status["result"];
  EXPECT_EQ(result["message"], "Archive indexed");
  EXPECT_EQ(result["case_id"], "jobs");
  EXPECT_EQ(result["files_indexed"], 2);
  EXPECT_EQ(result["total_chunks"], 5);
  EXPECT_EQ(statuses(result),
            (std::map<std::string, std::string>{
                {"a/one.txt", "indexed"}, {"b/two.txt", "indexed"}, {"bin.dat", "skipped"}}));
  EXPECT_EQ(s.count("jobs"), 5u);
  // Polled rather than checked once, because the files may be removed shortly after the job
  // reports that it is done.
  EXPECT_TRUE(eventually([&] { return s.tmp_dir_empty(); }));

  // The same archive again, in the foreground: nothing changed.
  s.fake.clear();
  const json again = s.archive("jobs", zip);
  // A document stored by a job is recognised by the direct route, so both use the same
  // fingerprints.
  EXPECT_EQ(statuses(again)["a/one.txt"], "unchanged");
  EXPECT_EQ(s.embedding_requests(), 0u);
}

}  // namespace
