// Questions: the chat messages, the context format, the step runner, and the question routes of
// the real service over a store seeded here with the fake OpenAI server's own vectors, so the
// service finds exactly the chunks this file puts there. The fake records every chat request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "backend/advisors/retrieval/graph.h"
#include "backend/advisors/retrieval/nodes/answer.h"
#include "backend/advisors/retrieval/prompts.h"
#include "backend/settings.h"
#include "fake_openai/fake_openai.h"
#include "service/service_process.h"
#include "vector_store/vector_store.h"

namespace {

using namespace verquill::advisors::retrieval;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using testsupport::ServiceProcess;
using testsupport::TempDir;

// Spelled out here instead of taken from prompts.h, so a change to the wording there fails both
// the unit test of the messages and the route test that compares a whole chat request.
const std::string SYSTEM_PROMPT =
    "You are Verquill. Answer the user's question using the provided CONTEXT.\n"
    "If you cannot find the answer in the context, politely state that the information is missing.";

// Expected content of the user message for the route tests. It repeats the layout that RagMessages
// pins down with a literal, so a deliberate change of layout has to be made in both places.
std::string user_message(const std::string& question, const std::string& context) {
  return "QUESTION:\n" + question + "\n\nCONTEXT:\n" + context + "\n\nAnswer:";
}

// ---------------------------------------------------------------------------------------------
// Messages, context and trimming

TEST(RagMessages, SystemThenUserByteForByte) {
  // The question and the context both contain line breaks, which shows that neither is escaped,
  // joined or trimmed on its way into the message.
  const auto messages = rag_messages("Who pays?\n(first line)", "[1] Source: a\nx");
  // ASSERT instead of EXPECT, because the lines below index into the vector and must not run when
  // it is shorter.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[0].content, SYSTEM_PROMPT);
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(messages[1].content,
            "QUESTION:\nWho pays?\n(first line)\n\nCONTEXT:\n[1] Source: a\nx\n\nAnswer:");
}

// One row of the context table. The name becomes part of the GoogleTest test name, so it must be
// unique in the table and made of letters and digits, without spaces or hyphens.
struct ContextCase {
  const char* name;
  std::vector<RetrievedChunk> chunks;
  std::string context;
};

class BuildContext : public ::testing::TestWithParam<ContextCase> {};

TEST_P(BuildContext, NumbersEntriesAndNamesTheirSources) {
  EXPECT_EQ(build_context(GetParam().chunks), GetParam().context);
}

// The rows cover the edges of the format: no chunks give an empty string with no heading, a
// separator stands between entries but not after the last, a chunk without a source is labelled
// "unknown", and blanks at the ends of a chunk's text survive. The eleven-chunk row proves that
// entry numbers grow to two digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildContext,
    ::testing::Values(
        ContextCase{"Empty", {}, ""},
        ContextCase{"One", {{"text one", {.source = "a.txt"}}}, "[1] Source: a.txt\ntext one"},
        ContextCase{"SeparatorOnlyBetween",
                    {{"x", {.source = "a"}}, {"y", {.source = "b"}}, {"z", {.source = "a"}}},
                    "[1] Source: a\nx\n\n---\n\n[2] Source: b\ny\n\n---\n\n[3] Source: a\nz"},
        ContextCase{"MissingSourceIsUnknown",
                    {{"no meta", {}}, {"other keys", {.case_id = "c", .chunk_index = 0}}},
                    "[1] Source: unknown\nno meta\n\n---\n\n[2] Source: unknown\nother keys"},
        ContextCase{"TextUnchanged",
                    {{"  line one\n\n line two  \n", {.source = "d é.txt"}}},
                    "[1] Source: d é.txt\n  line one\n\n line two  \n"},
        ContextCase{"NumbersPastNine",
                    std::vector<RetrievedChunk>(11, RetrievedChunk{"t", {.source = "s"}}),
                    [] {
                      // Builds the expected text for the eleven equal chunks in place. The
                      // separator goes in front of entries 2 to 11, so the string starts with "[1]
                      // Source: s" and ends with "[11] Source: s" and its text, with nothing after
                      // it.
                      std::string c;
                      for (int i = 1; i <= 11; ++i) {
                        if (i > 1) c += "\n\n---\n\n";
                        c += "[" + std::to_string(i) + "] Source: s\nt";
                      }
                      return c;
                    }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StripWhitespace, RemovesWhiteSpaceAtBothEndsOnly) {
  // Inputs are UTF-8 bytes, so the multi-byte spaces (U+00A0, U+3000, U+2003) must be removed
  // whole, while the last byte of an accented letter must not be mistaken for one. Some literals
  // are split in two because a hex escape takes in as many hex digits as follow: without the
  // split, the "e" of "em" would become part of the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  \n The answer.\n\nSecond line \t\n", "The answer.\n\nSecond line"},
      {"\n \t\r\n", ""},
      {"", ""},
      {"plain", "plain"},
      {"\xc2\xa0no-break and ideographic\xe3\x80\x80", "no-break and ideographic"},
      {"\xe2\x80\x83"
       "em spaces\xe2\x80\x83",
       "em spaces"},
      {"caf\xc3\xa9 ", "caf\xc3\xa9"},     // a letter ending in a multi-byte sequence stays
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},  // zero-width space is not white space
      {"\x1f"
       "unit separator\x1c",
       "unit separator"},
  };
  // The JSON form in the failure message makes control characters such as tabs and line feeds
  // visible.
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_whitespace(in), out) << json(in).dump();
}

// ---------------------------------------------------------------------------------------------
// The step runner

RagStep writes(RagUpdate update, std::vector<std::string>* trace, std::string name) {
  // The update and the name are captured by value, so the step can run repeatedly and return the
  // same update. The trace is a plain pointer and has to outlive the graph. The line is recorded
  // from the state as it was before this step's own update is merged in.
  return [update, trace, name](const RagState& state) {
    trace->push_back(name + " saw " + std::to_string(state.documents.size()) +
                     " documents, answer '" + state.answer + "'");
    return update;
  };
}

TEST(StateGraph, RunsStepsAlongEdgesAndReplacesOnlyReturnedFields) {
  std::vector<std::string> trace;
  // The three updates overlap on purpose: the first sets documents and sources, the second sets
  // just the answer, and the third sets documents again. Fields left unset must keep the value
  // from earlier steps.
  RagUpdate first;
  first.documents = std::vector<RetrievedChunk>{{"a", {}}, {"b", {}}};
  first.sources = std::vector<std::string>{"s1"};
  RagUpdate second;
  second.answer = "done";
  RagUpdate third;
  third.documents = std::vector<RetrievedChunk>{{"c", {}}};

  StateGraph declared;
  // Declared out of order: the edges, not the declarations, give the order.
  declared.add_node("third", writes(third, &trace, "third"))
      .add_node("first", writes(first, &trace, "first"))
      .add_node("second", writes(second, &trace, "second"))
      .set_entry_point("first")
      .add_edge("first", "second")
      .add_edge("second", "third")
      .add_edge("third", END);
  // Compiling turns the declarations into a runnable graph. The names come out in path order, from
  // the entry point along the edges.
  const auto graph = declared.compile();
  EXPECT_THAT(graph.step_names(), ElementsAre("first", "second", "third"));

  RagState initial;
  initial.question = "q";
  initial.case_ids = {"x", "x"};
  // Both runs start from the same initial state and must give the same trace. If the graph kept
  // its state, the first step of the second run would report 1 document and the answer 'done'
  // instead of none.
  for (int run = 0; run < 2; ++run) {  // nothing carries over from one run to the next
    trace.clear();
    const auto final_state = graph.invoke(initial);
    // The third step still sees 2 documents because the second returned no documents field. Its
    // own single document shows up in the final state, not in its trace line.
    EXPECT_THAT(trace,
                ElementsAre("first saw 0 documents, answer ''", "second saw 2 documents, answer ''",
                            "third saw 2 documents, answer 'done'"));
    EXPECT_EQ(final_state.question, "q");
    EXPECT_THAT(final_state.case_ids, ElementsAre("x", "x"));
    ASSERT_EQ(final_state.documents.size(), 1u);  // replaced, not appended
    EXPECT_EQ(final_state.documents[0].text, "c");
    EXPECT_THAT(final_state.sources, ElementsAre("s1"));
    EXPECT_EQ(final_state.answer, "done");
  }
}

TEST(StateGraph, AFailingStepEndsTheRunWithItsFailure) {
  std::vector<std::string> trace;
  StateGraph declared;
  // An empty update changes nothing, so this step serves just to leave a mark in the trace before
  // the failure.
  declared.add_node("retrieve", writes({}, &trace, "retrieve"))
      .add_node("answer",
                [](const RagState&) -> RagUpdate { throw std::runtime_error("model down"); })
      .add_node("after", writes({}, &trace, "after"))
      .set_entry_point("retrieve")
      .add_edge("retrieve", "answer")
      .add_edge("answer", "after")
      .add_edge("after", END);
  const auto graph = declared.compile();
  try {
    // The exception must come out of invoke with its type and message intact, since the question
    // routes report that message to the caller.
    graph.invoke(RagState{});
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "model down");
  }
  // One entry in the trace: the step before the failure ran, and the step named "after" did not.
  EXPECT_THAT(trace, ElementsAre("retrieve saw 0 documents, answer ''"));
}

TEST(StateGraph, RefusesDeclarationsThatAreNotOnePath) {
  const auto step = [](const RagState&) { return RagUpdate{}; };
  // Each row breaks the rule of a single path from the entry point to END in one way. In the loop
  // row, for example, a leads to b and b back to a, so END is not reached; in the last row b has
  // an edge out, but no edge leads to it.
  const std::vector<std::pair<const char*, std::function<void(StateGraph&)>>> cases = {
      {"unknown entry",
       [&](StateGraph& g) { g.add_node("a", step).set_entry_point("b").add_edge("a", END); }},
      {"no edge out",
       [&](StateGraph& g) {
         g.add_node("a", step).add_node("b", step).set_entry_point("a").add_edge("a", "b");
       }},
      {"loop",
       [&](StateGraph& g) {
         g.add_node("a", step).add_node("b", step).set_entry_point("a").add_edge("a", "b").add_edge(
             "b", "a");
       }},
      {"edge to unknown step",
       [&](StateGraph& g) { g.add_node("a", step).set_entry_point("a").add_edge("a", "z"); }},
      {"unreachable step",
       [&](StateGraph& g) {
         g.add_node("a", step).add_node("b", step).set_entry_point("a").add_edge("a", END).add_edge(
             "b", END);
       }},
  };
  for (const auto& [name, declare] : cases) {
    StateGraph g;
    // Declaring stays outside the EXPECT_THROW, so the refusal has to come from compile. An
    // exception thrown by add_node or add_edge would fail the test instead of passing it.
    declare(g);
    EXPECT_THROW(g.compile(), std::logic_error) << name;
  }
}

TEST(RagGraph, RetrieveThenAnswer) {
  // Objects are declared in the order they depend on each other. C++ destroys them in reverse, so
  // the store is gone before its directory is.
  TempDir dir;
  const verquill::common::embeddings::DummyEmbeddingFunction embedding;
  const verquill::cases::CaseStore cases(
      std::make_unique<platform::vectors::VectorStore>(dir.path()), embedding);
  verquill::settings::Settings settings;
  const verquill::common::openai::SharedClient client(settings);
  const verquill::common::llm::ChatModels models("gpt-4o-mini", client);
  // The graph is built but not invoked, so this checks the wiring of the steps and no answer is
  // asked for.
  EXPECT_THAT(build_rag_graph(cases, models, 10).step_names(), ElementsAre("retrieve", "answer"));
}

// ---------------------------------------------------------------------------------------------
// The question routes of the real service

struct SeedChunk {
  // Selects the collection, "case_" plus this id, and starts the record id of the chunk.
  std::string case_id;
  std::string text;
  std::optional<std::string> source;  // no `source` key in the metadata when absent
};

// One alpha chunk has exactly this text, so its distance to the question is 0 and it must come
// first.
const std::string QUESTION = "who signed the lease agreement";
const char* NO_MATCH = "No matching documents found.";

// Case "alpha": three chunks nearer and nearer the question in reverse, and one too far to be
// found. Case "beta": a chunk sharing a source name with alpha, one without a source, and names
// that sort differently by code point than by letter.
const std::vector<SeedChunk> SEED = {
    {"alpha", "payment schedule for the tenant", "far.txt"},
    {"alpha", "who signed the lease agreement in march with the landlord", "Zeta.txt"},
    {"alpha", "who signed the lease agreement", "lease.txt"},
    {"alpha", "who signed the lease agreement in march", "\xc3\x89mile.txt"},
    {"beta", "the lease agreement who signed it", "lease.txt"},
    {"beta", "who signed the lease agreement and when", std::nullopt},
    {"beta", "who signed the lease agreement witnessed by two clerks", "alpha notes"},
};

// What the service must find for QUESTION, nearest first.
const std::vector<std::pair<std::string, std::string>> ALPHA_HITS = {
    {"lease.txt", "who signed the lease agreement"},
    {"\xc3\x89mile.txt", "who signed the lease agreement in march"},
    {"Zeta.txt", "who signed the lease agreement in march with the landlord"},
};
// The chunk seeded without a source appears here as "unknown", as it does in the context. The
// `sources` list in the replies leaves it out, so the expected lists for beta have two names for
// three hits.
const std::vector<std::pair<std::string, std::string>> BETA_HITS = {
    {"lease.txt", "the lease agreement who signed it"},
    {"unknown", "who signed the lease agreement and when"},
    {"alpha notes", "who signed the lease agreement witnessed by two clerks"},
};

// Sum of squared differences with no square root, in the same measure as the 0.85 limit checked in
// SetUpTestSuite. For instance, a distance of 0.9 between two vectors counts as 0.81 here.
float squared_distance(const std::string& a, const std::string& b) {
  const auto x = FakeOpenAI::embed(a), y = FakeOpenAI::embed(b);
  float d = 0;
  for (std::size_t i = 0; i < x.size(); ++i) d += (x[i] - y[i]) * (x[i] - y[i]);
  return d;
}

// Expected context for a request: one list of hits per case, in the order the cases are asked for.
// Numbering runs on across cases, so three alpha hits and three beta hits are numbered 1 to 6.
std::string context_of(const std::vector<std::vector<std::pair<std::string, std::string>>>& cases) {
  std::string context;
  int i = 0;
  for (const auto& hits : cases) {
    for (const auto& [source, text] : hits) {
      // At this point i is the number of entries already written, because it is raised further
      // down, when the entry number is printed. The first entry of the whole text therefore gets
      // no separator, but the first entry of a later case does.
      if (i > 0) context += "\n\n---\n\n";
      context += '[';
      context += std::to_string(++i);
      context += "] Source: ";
      context += source;
      context += '\n';
      context += text;
    }
  }
  return context;
}

void seed_store(const std::filesystem::path& dir, const std::vector<SeedChunk>& chunks) {
  // This store is local, so it is closed on return, before the callers start a service on the same
  // directory.
  platform::vectors::VectorStore store(dir);
  // The index counts across the whole list, not per case. With SEED, the first beta chunk becomes
  // "beta:4" with chunk_index 4.
  int index = 0;
  for (const auto& c : chunks) {
    ordered meta = {{"case_id", c.case_id}};
    if (c.source) meta["source"] = *c.source;
    meta["chunk_index"] = index;
    // The vector is passed in explicitly and comes from the same function the fake server uses, so
    // distances computed by the service agree with squared_distance.
    store.get_or_create_collection("case_" + c.case_id)
        ->upsert({c.case_id + ":" + std::to_string(index++)}, {c.text}, {meta.dump()},
                 {FakeOpenAI::embed(c.text)});
  }
}

// Polls a status route until the job leaves "pending" (or gives up after a while).
ordered wait_for_job(ServiceProcess& svc, const std::string& route, const std::string& job_id) {
  ordered reply;
  for (int i = 0; i < 1000; ++i) {
    auto res = svc.client().Get(route + "?job_id=" + job_id);
    // A lost connection or an unexpected status ends the wait with a JSON null, which then fails
    // the caller's comparison.
    if (!res || res->status != 200) return nullptr;
    reply = ordered::parse(res->body);
    if (reply["status"] != "pending") return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached after 1000 polls, at least 10 seconds. The last reply, still pending, is returned so
  // that the caller's check fails and shows it.
  return reply;
}

// The service's log once it holds `needle` (a job logs its end after the registry shows it).
std::string log_with(ServiceProcess& svc, const std::string& needle) {
  std::string log;
  // Waits for 500 rounds of 10 ms, about 5 seconds. The last log text is returned even when the
  // needle is missing, so the caller still has to check for it and its failure message shows the
  // log.
  for (int i = 0; i < 500; ++i) {
    log = svc.log_text();
    if (log.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return log;
}

// Takes pairs, not a map, so that a key can be repeated. The parameters are sorted by key but
// equal keys keep their order: case_ids beta then alpha stay in that order, which the tests of
// case lists depend on.
std::string path_of(const std::string& route,
                    const std::vector<std::pair<std::string, std::string>>& query) {
  httplib::Params params(query.begin(), query.end());
  return httplib::append_query_params(route, params);
}

// Starting the service is costly, so one store, one fake and one service process serve the whole
// suite. Tests share them and must not stop the service or change the seeded data; SetUp puts just
// the fake back to its defaults.
class QuestionRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixture itself: the order and cut-off the tests rely on hold for the fake's vectors.
    float last = -1;
    // Distances must rise strictly, since a tie would leave the order of two hits open. Starting
    // from -1 lets the first distance be 0, as it is for the chunk equal to the question.
    for (const auto& [source, text] : ALPHA_HITS) {
      const float d = squared_distance(QUESTION, text);
      ASSERT_GT(d, last) << text;
      ASSERT_LE(d, 0.85f) << text;
      last = d;
    }
    last = -1;
    for (const auto& [source, text] : BETA_HITS) {
      const float d = squared_distance(QUESTION, text);
      ASSERT_GT(d, last) << text;
      ASSERT_LE(d, 0.85f) << text;
      last = d;
    }
    // Relies on the chunk that is too far away staying first in SEED.
    ASSERT_GT(squared_distance(QUESTION, SEED[0].text), 0.85f);

    // The order matters: the store is filled before the service opens it, and the fake must be
    // running first because its address goes into the service's environment.
    store_dir_ = new TempDir;
    seed_store(store_dir_->path() / "store", SEED);
    fake_ = new FakeOpenAI;
    svc_ = new ServiceProcess(
        {.env = {{"OPENAI_BASE_URL", fake_->base_url()},
                 {"OPENAI_API_KEY", "sk-test"},
                 {"LLM_MODEL", "gpt-test-model"},
                 {"CHROMA_PERSIST_DIR", (store_dir_->path() / "store").string()}}});
  }
  static void TearDownTestSuite() {
    // The service goes first, while the fake it talks to and the directory it uses still exist.
    delete svc_;
    delete fake_;
    delete store_dir_;
  }
  void SetUp() override {
    // A test that closed the gate and then ended early at a failed ASSERT would otherwise leave
    // later tests blocked. Clearing the recorded requests lets each test count from zero.
    fake_->open_gate();
    fake_->set_chat_handler({});
    fake_->set_chat_reply(FakeOpenAI::DEFAULT_CHAT_REPLY);
    fake_->clear();
  }

  // GET with the answer reply parsed, expecting `status`.
  static ordered get(const std::string& path, int status = 200) {
    auto res = svc_->client().Get(path);
    EXPECT_TRUE(res) << path;
    // ASSERT cannot be used in a function that returns a value, so a missing response is reported
    // above and a JSON null is returned instead of dereferencing it.
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << path << " -> " << res->body;
    return ordered::parse(res->body);
  }
  // Sends one case_ids parameter for each entry, repeats included, in the order given.
  static ordered ask(const std::vector<std::string>& case_ids,
                     const std::string& question = QUESTION, int status = 200) {
    std::vector<std::pair<std::string, std::string>> query = {{"question", question}};
    for (const auto& id : case_ids) query.emplace_back("case_ids", id);
    return get(path_of("/advisors/retrieval/question_cases/", query), status);
  }
  // Bodies of the chat requests since the fake was last cleared, which is at the start of a test
  // unless the test clears it again.
  static std::vector<json> chat_bodies() {
    std::vector<json> bodies;
    for (const auto& r : fake_->requests(FakeOpenAI::Endpoint::CHAT)) bodies.push_back(r.body);
    return bodies;
  }

  static TempDir* store_dir_;
  static FakeOpenAI* fake_;
  static ServiceProcess* svc_;
};

TempDir* QuestionRoutes::store_dir_ = nullptr;
FakeOpenAI* QuestionRoutes::fake_ = nullptr;
ServiceProcess* QuestionRoutes::svc_ = nullptr;

TEST_F(QuestionRoutes, SendsTheNumberedContextAcrossCasesInOneChatRequest) {
  fake_->set_chat_reply("They both did.");
  const auto reply = ask({"alpha", "beta"});
  // Comparing the dumped text checks the order of the keys as well as the values. Sources are
  // listed once each and sorted by byte: "Z" comes before "a", and "É", whose first byte is 0xC3,
  // comes after every ASCII letter.
  EXPECT_EQ(reply.dump(),
            ordered({{"question", QUESTION},
                     {"answer", "They both did."},
                     {"sources", {"Zeta.txt", "alpha notes", "lease.txt", "\xc3\x89mile.txt"}}})
                .dump());

  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "gpt-test-model");
  EXPECT_EQ(bodies[0]["temperature"], 0);
  EXPECT_EQ(
      bodies[0]["messages"],
      json::array({{{"role", "system"}, {"content", SYSTEM_PROMPT}},
                   {{"role", "user"},
                    {"content", user_message(QUESTION, context_of({ALPHA_HITS, BETA_HITS}))}}}));
}

TEST_F(QuestionRoutes, CaseListsInTheirOrderWithRepeatsAndMissingCases) {
  struct Case {
    // The request, the hits per listed case that the context must contain, and the expected source
    // names.
    std::vector<std::string> case_ids;
    std::vector<std::vector<std::pair<std::string, std::string>>> hits;
    std::vector<std::string> sources;
  };
  // A repeated case contributes its hits again, so alpha twice gives entries 1 to 6, while its
  // sources are still named once. Missing cases are skipped without using up a number. The last
  // row asks for beta 300 times, which makes 900 entries and two sources.
  const std::vector<Case> cases = {
      {{"beta", "alpha"},
       {BETA_HITS, ALPHA_HITS},
       {"Zeta.txt", "alpha notes", "lease.txt", "\xc3\x89mile.txt"}},
      {{"alpha", "alpha"}, {ALPHA_HITS, ALPHA_HITS}, {"Zeta.txt", "lease.txt", "\xc3\x89mile.txt"}},
      {{"no-such-case", "beta", "also-missing"}, {BETA_HITS}, {"alpha notes", "lease.txt"}},
      {std::vector<std::string>(300, "beta"),
       std::vector(300, BETA_HITS),
       {"alpha notes", "lease.txt"}},
  };
  for (const auto& c : cases) {
    // The counts of requests below are per row, so what the previous row recorded has to go first.
    fake_->clear();
    const auto reply = ask(c.case_ids);
    // However many cases are listed, and however often, the question is embedded once.
    const auto embedded = fake_->requests(FakeOpenAI::Endpoint::EMBEDDINGS);
    ASSERT_EQ(embedded.size(), 1u) << ordered(c.case_ids).dump();
    EXPECT_EQ(embedded[0].body["input"], json::array({QUESTION}));
    EXPECT_EQ(reply["sources"], ordered(c.sources)) << ordered(c.case_ids).dump();
    const auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["messages"][1]["content"], user_message(QUESTION, context_of(c.hits)))
        << ordered(c.case_ids).dump();
  }
}

TEST_F(QuestionRoutes, SingleCaseRouteAsksLikeTheListRouteWithOneCase) {
  const auto single = get(path_of("/advisors/retrieval/question_case/",
                                  {{"question", QUESTION}, {"case_id", "alpha"}}));
  const auto list = ask({"alpha"});
  EXPECT_EQ(single.dump(), list.dump());
  EXPECT_EQ(single["sources"], ordered({"Zeta.txt", "lease.txt", "\xc3\x89mile.txt"}));
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Not just the replies but the complete requests to the model must match, whichever route the
  // question came through.
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[0]["messages"][1]["content"], user_message(QUESTION, context_of({ALPHA_HITS})));
}

TEST_F(QuestionRoutes, NothingFoundAnswersWithoutAskingTheModel) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"alpha", "beta"}, "zebra crossing ordinance"},  // nothing within the cut-off
      {{"no-such-case"}, QUESTION},                     // no collection at all
  };
  for (const auto& [case_ids, question] : cases) {
    const auto reply = ask(case_ids, question);
    EXPECT_EQ(reply.dump(),
              ordered({{"question", question}, {"answer", NO_MATCH}, {"sources", ordered::array()}})
                  .dump());
  }
  // Covers both rows, as the fake is not cleared between them.
  EXPECT_TRUE(chat_bodies().empty());
  // The question was embedded once for the two existing cases, and not for the missing one.
  EXPECT_EQ(fake_->requests(FakeOpenAI::Endpoint::EMBEDDINGS).size(), 1u);
}

TEST_F(QuestionRoutes, AnswerIsTrimmedAtBothEndsOnly) {
  // The second row shows that a reply made of white space becomes an empty answer; it is not
  // replaced by the text used when no documents are found.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n\n  The landlord signed.\n\nOn 3 March.  \n", "The landlord signed.\n\nOn 3 March."},
      {" \n\t ", ""},
      {"\xc2\xa0"
       "Both parties.\xe3\x80\x80",
       "Both parties."},
  };
  for (const auto& [model_reply, answer] : cases) {
    fake_->set_chat_reply(model_reply);
    EXPECT_EQ(ask({"alpha"})["answer"], answer) << json(model_reply).dump();
  }
}

TEST_F(QuestionRoutes, FailuresAnswer500WithTheFailureMessageAndLogTheTrace) {
  const std::string chat_message = "This model's maximum context length is 8 tokens.";
  const std::string embed_message = "Invalid input for embeddings.";
  struct Case {
    FakeOpenAI::Endpoint endpoint;
    std::string message;
    std::string path;
  };
  const std::vector<Case> cases = {
      {FakeOpenAI::Endpoint::CHAT, chat_message,
       path_of("/advisors/retrieval/question_case/",
               {{"question", QUESTION}, {"case_id", "alpha"}})},
      {FakeOpenAI::Endpoint::CHAT, chat_message,
       path_of("/advisors/retrieval/question_cases/",
               {{"question", QUESTION}, {"case_ids", "beta"}})},
      {FakeOpenAI::Endpoint::EMBEDDINGS, embed_message,
       path_of("/advisors/retrieval/question_cases/",
               {{"question", QUESTION}, {"case_ids", "alpha"}})},
  };
  for (const auto& c : cases) {
    // The endpoint decides which step breaks: an embeddings failure hits the search, a chat
    // failure hits the answer after a successful search. Both must reach the caller as the same
    // kind of 500.
    fake_->enqueue(c.endpoint,
                   FakeOpenAI::Outcome::fail(FakeOpenAI::Failure::bad_request(c.message)));
    const auto reply = get(c.path, 500);
    EXPECT_EQ(reply.dump(), ordered({{"detail", c.message}}).dump()) << c.path;
  }
  // Read at once without polling, so the service has to write the record before it sends the
  // reply. This differs from background jobs, whose tests wait with log_with.
  const auto log = svc_->log_text();
  EXPECT_THAT(log, HasSubstr("[ERROR] verquill: Question failed: " + chat_message + "\nTraceback"));
  EXPECT_THAT(log,
              HasSubstr("[ERROR] verquill: Question failed: " + embed_message + "\nTraceback"));
}

TEST_F(QuestionRoutes, JobRunsFromPendingToDone) {
  fake_->set_chat_reply("  Answered in the background. ");
  fake_->close_gate();  // the run waits at its first OpenAI request
  auto start =
      get(path_of("/advisors/retrieval/start", {{"question", QUESTION}, {"case_id", "alpha"}}));
  // A failed request gives a JSON null here, and reading the job id from it below would throw.
  ASSERT_TRUE(start.is_object());
  const std::string job_id = start["job_id"];
  EXPECT_THAT(job_id, MatchesRegex("[0-9a-f]{12}"));
  EXPECT_EQ(start.dump(), ordered({{"job_id", job_id}, {"status", "pending"}}).dump());

  // Once a request is held at the gate, the job is known to be running and unable to finish, so
  // the pending status checked next does not depend on timing.
  ASSERT_TRUE(fake_->wait_for_in_flight(1));
  const ordered pending = {
      {"status", "pending"}, {"progress", nullptr}, {"result", nullptr}, {"error", nullptr}};
  EXPECT_EQ(get("/advisors/retrieval/status?job_id=" + job_id).dump(), pending.dump());
  fake_->open_gate();

  const auto done = wait_for_job(*svc_, "/advisors/retrieval/status", job_id);
  const ordered expected = {{"status", "done"},
                            {"progress", nullptr},
                            {"result",
                             {{"question", QUESTION},
                              {"answer", "Answered in the background."},
                              {"sources", {"Zeta.txt", "lease.txt", "\xc3\x89mile.txt"}}}},
                            {"error", nullptr}};
  EXPECT_EQ(done.dump(), expected.dump());
  // One registry: the PII status route knows the question job too.
  EXPECT_EQ(get("/advisors/pii/status?job_id=" + job_id).dump(), expected.dump());

  // The background run must send the same context as the direct routes, and ask the model once.
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["messages"][1]["content"], user_message(QUESTION, context_of({ALPHA_HITS})));
  const auto log = log_with(*svc_, "Job " + job_id + " completed");
  EXPECT_THAT(log, HasSubstr("[INFO] verquill: Started background question job " + job_id +
                             " for case alpha\n"));
  EXPECT_THAT(log, HasSubstr("[INFO] verquill: Job " + job_id + " completed for case alpha\n"));
}

TEST_F(QuestionRoutes, JobWhoseRunFailsEndsInError) {
  const std::string message = "Incorrect API key provided: sk-test.";
  // Queued before the job starts, as the job may reach its chat request before the start reply has
  // been read.
  fake_->enqueue_chat(FakeOpenAI::Outcome::fail(FakeOpenAI::Failure::bad_request(message)));
  const auto start =
      get(path_of("/advisors/retrieval/start", {{"question", QUESTION}, {"case_id", "beta"}}));
  const std::string job_id = start["job_id"];
  const auto failed = wait_for_job(*svc_, "/advisors/retrieval/status", job_id);
  EXPECT_EQ(
      ordered(failed).dump(),
      ordered({{"status", "error"}, {"progress", nullptr}, {"result", nullptr}, {"error", message}})
          .dump());
  // The record contains the job id, so a failure logged by another test in the shared service
  // cannot satisfy the check.
  const std::string record =
      "[ERROR] verquill: Job " + job_id + " failed: " + message + "\nTraceback";
  EXPECT_THAT(log_with(*svc_, record), HasSubstr(record));
}

TEST_F(QuestionRoutes, ShortRequestsAreAnsweredWhileQuestionsWait) {
  // Questions held at the fake occupy the service's question workers and job threads; the
  // version and status routes must not queue behind them.
  fake_->close_gate();
  std::vector<std::thread> askers;
  // Five direct questions plus the one job started below make the 6 requests that have to be in
  // flight before the short routes are tried.
  for (int i = 0; i < 5; ++i) askers.emplace_back([] { ask({"alpha"}); });
  const auto start =
      get(path_of("/advisors/retrieval/start", {{"question", QUESTION}, {"case_id", "alpha"}}));
  ASSERT_TRUE(fake_->wait_for_in_flight(6));
  EXPECT_TRUE(get("/api/version").is_object());
  EXPECT_EQ(
      get("/advisors/retrieval/status?job_id=" + start["job_id"].get<std::string>())["status"],
      "pending");
  // Must come before the joins, because the askers cannot return while their requests are held.
  fake_->open_gate();
  for (auto& t : askers) t.join();
  EXPECT_EQ(wait_for_job(*svc_, "/advisors/retrieval/status", start["job_id"])["status"], "done");
}

TEST_F(QuestionRoutes, UnknownJobIs404) {
  // The first id has the form of a real one, twelve hex digits, and the second does not. Both get
  // the same 404, so a malformed id is not treated as a separate kind of error.
  for (const char* id : {"000000000000", "not-a-job"}) {
    const auto reply = get(std::string("/advisors/retrieval/status?job_id=") + id, 404);
    EXPECT_EQ(reply.dump(),
              ordered({{"detail", std::string("Job ") + id + " not found or expired"}}).dump());
  }
}

// Runs its own store, fake and service instead of the shared ones, because it ends the service
// process.
TEST(QuestionJobs, StoppingWithNoGracePeriodCancelsAJobInFlightAndExitsCleanly) {
  TempDir dir;
  seed_store(dir.path() / "store", SEED);
  FakeOpenAI fake;
  fake.close_gate();
  ServiceProcess svc({.env = {{"OPENAI_BASE_URL", fake.base_url()},
                              {"OPENAI_API_KEY", "sk-test"},
                              {"CHROMA_PERSIST_DIR", (dir.path() / "store").string()},
                              {"SHUTDOWN_GRACE_SECONDS", "0"}}});
  auto res = svc.client().Get(
      path_of("/advisors/retrieval/start", {{"question", QUESTION}, {"case_id", "alpha"}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string job_id = json::parse(res->body)["job_id"];
  // The signal must arrive while the job is inside a request; a job that had already finished
  // would leave nothing to cancel.
  ASSERT_TRUE(fake.wait_for_in_flight(1));
  svc.signal(SIGTERM);
  // The gate stays closed until the service logs that the grace period is over. Opened earlier, it
  // could let the job go on and complete normally.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return svc.log_text().find("Grace period over") != std::string::npos; }));
  fake.open_gate();  // the job leaves its model call and stops before the next one
  EXPECT_EQ(svc.wait_exit(std::chrono::seconds(60)), 0) << svc.stderr_text();
  // The process has exited by now, so its log is complete and needs no polling.
  EXPECT_THAT(svc.log_text(), HasSubstr("Job " + job_id + " failed: Service stopping"));
}

}  // namespace
