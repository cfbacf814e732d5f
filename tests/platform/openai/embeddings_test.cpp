/*
 * Checks how texts are cut into batches and how those batches travel to an embeddings endpoint and
 * back. The planner tests compare index ranges and need no server. The EmbedTextsTest cases run a
 * Client against the FakeOpenAI of their fixture: they script it first with queued outcomes or a
 * closed gate, call embed_texts, then read what the fake recorded. Returned vectors are compared
 * with FakeOpenAI::embed of the text at the same index, so a batch put back in the wrong place
 * shows up as a mismatch.
 */
#include "openai/embeddings.h"

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using platform::openai::ApiError;
using platform::openai::BatchOptions;
using platform::openai::BatchRange;
using platform::openai::Client;
using platform::openai::embed_texts;
using platform::openai::plan_batches;
using Endpoint = FakeOpenAI::Endpoint;
using Outcome = FakeOpenAI::Outcome;

const std::string MODEL = "text-embedding-3-small";

std::vector<std::string> numbered_texts(std::size_t count) {
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) texts.push_back("exhibit number " + std::to_string(i));
  return texts;
}

// Callers that only care where the texts are divided leave parallel at 4; those that count
// overlapping requests set it themselves.
BatchOptions limits(std::size_t max_inputs, std::size_t max_chars, std::size_t parallel = 4) {
  BatchOptions options;
  options.max_inputs_per_request = max_inputs;
  options.max_chars_per_request = max_chars;
  options.max_parallel = parallel;
  return options;
}

TEST(PlanBatches, SplitsWithinBothLimitsInOrder) {
  const std::string e_acute = "\xC3\xA9";  // one code point, two bytes
  // Ranges are half-open. With a limit of 10, lengths 4 + 6 fill a batch exactly, so "c" opens {2,
  // 3}, while 5 + 6 = 11 forces a split. A text of 25 is over the limit by itself and still gets a
  // batch, neither dropped nor cut. Five accented letters are 10 bytes but 5 code points, so they
  // fit a limit of 5.
  const struct {
    const char* name;
    std::vector<std::string> texts;
    BatchOptions options;
    std::vector<BatchRange> expected;
  } cases[] = {
      {"nothing", {}, limits(2, 10), {}},
      {"fits in one", {"a", "b", "c"}, limits(5, 10), {{0, 3}}},
      {"input count", {"a", "b", "c", "d", "e"}, limits(2, 100), {{0, 2}, {2, 4}, {4, 5}}},
      {"exactly at the char limit", {"aaaa", "bbbbbb", "c"}, limits(10, 10), {{0, 2}, {2, 3}}},
      {"one over the char limit", {"aaaaa", "bbbbbb"}, limits(10, 10), {{0, 1}, {1, 2}}},
      {"long text goes alone",
       {"a", std::string(25, 'x'), "b", "c"},
       limits(10, 10),
       {{0, 1}, {1, 2}, {2, 4}}},
      {"long text first", {std::string(25, 'x'), "b"}, limits(10, 10), {{0, 1}, {1, 2}}},
      {"code points, not bytes",
       {e_acute + e_acute + e_acute, e_acute + e_acute},
       limits(10, 5),
       {{0, 2}}},
      {"empty texts", {"", "", ""}, limits(2, 0), {{0, 2}, {2, 3}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_batches(c.texts, c.options), c.expected) << c.name;
  }
}

TEST(PlanBatches, DefaultsFollowTheApisInputLimit) {
  // 5000 texts give 2048 + 2048 + 904. This also needs a default character limit that does not cut
  // in earlier: the second batch holds 2048 texts of 19 characters, 38912 in all.
  const auto batches = plan_batches(numbered_texts(5000));
  EXPECT_EQ(batches, (std::vector<BatchRange>{{0, 2048}, {2048, 4096}, {4096, 5000}}));
}

class EmbedTextsTest : public ::testing::Test {
 protected:
  EmbedTextsTest() : client_(openai_test::client_options(fake_, sleeps_)) {}

  // The inputs of every embeddings request, sorted (requests may arrive in any order).
  std::vector<std::vector<std::string>> requests_in_input_order() const {
    std::vector<std::vector<std::string>> inputs;
    for (const auto& request : fake_.requests(Endpoint::EMBEDDINGS)) {
      inputs.push_back(request.body["input"].get<std::vector<std::string>>());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
  }

  // Declaration order matters: client_ is built from the address of fake_ and a hook into sleeps_,
  // so both must exist before it and be destroyed after it.
  FakeOpenAI fake_{openai_test::fake_options()};
  openai_test::SleepRecorder sleeps_;
  Client client_;
};

TEST_F(EmbedTextsTest, ManyTextsGoInRequestsOfAtMost2048AndComeBackInOrder) {
  const auto texts = numbered_texts(5000);
  const auto vectors = embed_texts(client_, MODEL, texts);
  ASSERT_EQ(vectors.size(), texts.size());
  // ASSERT ends the test at the first wrong vector instead of reporting up to 5000 of them.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(vectors[i], FakeOpenAI::embed(texts[i])) << i;
  }
  const auto requests = fake_.requests(Endpoint::EMBEDDINGS);
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& request : requests) {
    EXPECT_EQ(request.body["model"], MODEL);
    sizes.push_back(request.body["input"].size());
  }
  // Parallel requests can reach the fake in any order, so only the sorted sizes are predictable.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{904, 2048, 2048}));
}

TEST_F(EmbedTextsTest, CharacterLimitSplitsRequestsAndKeepsOrder) {
  // With a limit of 20, 9 + 8 = 17 characters share a request and the text of 40 goes alone. The
  // last two come to 11 + 10 = 21, one too many, so they are split as well.
  const std::vector<std::string> texts = {"alpha one", "beta two", std::string(40, 'x'),
                                          "gamma three", "delta four"};
  const auto vectors = embed_texts(client_, MODEL, texts, limits(100, 20));
  ASSERT_EQ(vectors.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(vectors[i], FakeOpenAI::embed(texts[i]));

  auto inputs = requests_in_input_order();
  // Listed in the sorted order that requests_in_input_order returns, not in the order of the
  // texts.
  const std::vector<std::vector<std::string>> expected = {
      {"alpha one", "beta two"}, {"delta four"}, {"gamma three"}, {std::string(40, 'x')}};
  EXPECT_EQ(inputs, expected);
}

TEST_F(EmbedTextsTest, SendsUpToMaxParallelRequestsAtOnce) {
  const auto texts = numbered_texts(12);
  // The gate has to be closed before the call starts; otherwise early requests could finish before
  // three of them overlap.
  fake_.close_gate();
  auto run = std::async(std::launch::async,
                        [&] { return embed_texts(client_, MODEL, texts, limits(2, 1000, 3)); });
  const bool reached = fake_.wait_for_in_flight(3);
  // Open the gate before any check and before get(). Leaving the test with it closed would block
  // in the destructor of the future, which waits for a call whose requests are still held. That is
  // why the result of the wait is kept and checked later.
  fake_.open_gate();
  const auto vectors = run.get();
  EXPECT_TRUE(reached);
  // Exactly 3 shows both that the allowance is used and that it is not exceeded; 12 texts in pairs
  // make the 6 requests.
  EXPECT_EQ(fake_.max_in_flight(), 3u);
  EXPECT_EQ(fake_.request_count(), 6u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(vectors[i], FakeOpenAI::embed(texts[i]));
}

TEST_F(EmbedTextsTest, OneRequestAtATimeWhenParallelismIsOne) {
  const auto texts = numbered_texts(10);
  embed_texts(client_, MODEL, texts, limits(2, 1000, 1));
  EXPECT_EQ(fake_.request_count(), 5u);
  EXPECT_EQ(fake_.max_in_flight(), 1u);
}

TEST_F(EmbedTextsTest, SequentialFailureStopsFurtherRequests) {
  // A wait of zero lets the first request succeed and uses up the first place in the queue, so the
  // failure meets the second request.
  fake_.enqueue_embeddings(Outcome::wait(std::chrono::milliseconds(0)));
  fake_.enqueue_embeddings(Outcome::fail(FakeOpenAI::Failure::bad_request("input too long")));
  try {
    embed_texts(client_, MODEL, numbered_texts(8), limits(2, 1000, 1));
    FAIL() << "no error";
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), 400);
    EXPECT_STREQ(error.what(), "input too long");
  }
  // Eight texts in pairs would be 4 requests. A count of 2 means that the last two were not sent
  // and that the 400 was not retried.
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(EmbedTextsTest, ParallelFailureIsRaisedAfterRequestsInFlightEnd) {
  fake_.close_gate();
  // Only one failure is queued, so one of the four held requests fails and the others get normal
  // answers.
  fake_.enqueue_embeddings(Outcome::fail(FakeOpenAI::Failure::bad_request("refused")));
  auto run = std::async(std::launch::async, [&] {
    return embed_texts(client_, MODEL, numbered_texts(100), limits(2, 1000, 4));
  });
  const bool reached = fake_.wait_for_in_flight(4);
  fake_.open_gate();
  EXPECT_TRUE(reached);
  try {
    run.get();
    FAIL() << "no error";
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), 400);
    EXPECT_STREQ(error.what(), "refused");
  }
  EXPECT_EQ(fake_.in_flight(), 0u);
  // The full job is 50 requests. The exact count depends on how many more batches start before the
  // failure is noticed, so the test only asks that the job was cut short.
  EXPECT_LT(fake_.request_count(), 50u);
}

TEST_F(EmbedTextsTest, RetriedBatchStillLandsInItsPlace) {
  fake_.enqueue_embeddings(Outcome::fail(FakeOpenAI::Failure::rate_limited("0.001")));
  const auto texts = numbered_texts(7);
  const auto vectors = embed_texts(client_, MODEL, texts, limits(3, 1000, 2));
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(vectors[i], FakeOpenAI::embed(texts[i]));
  // Seven texts in threes make 3 batches, and the refused one is sent again: 4 requests with one
  // recorded wait.
  EXPECT_EQ(fake_.request_count(), 4u);
  EXPECT_EQ(sleeps_.delays().size(), 1u);
}

TEST_F(EmbedTextsTest, NoTextsMakeNoRequest) {
  EXPECT_TRUE(embed_texts(client_, MODEL, {}).empty());
  EXPECT_EQ(fake_.request_count(), 0u);
}

}  // namespace
