// Shared helpers of the OpenAI client tests.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_openai/fake_openai.h"
#include "openai/client.h"

namespace openai_test {

inline const std::string API_KEY = "sk-test-0123456789abcdef-key";

// Records the waits between attempts instead of waiting.
class SleepRecorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder must outlive every
  // client that was given the hook.
  std::function<void(std::chrono::milliseconds)> hook() {
    return [this](std::chrono::milliseconds delay) {
      // Parallel requests may report their waits from different threads.
      std::lock_guard lock(mutex_);
      delays_.push_back(delay);
    };
  }
  // Returns a copy made under the lock, so the caller can read it while more waits are being
  // recorded.
  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> delays_;
};

inline FakeOpenAI::Options fake_options() {
  FakeOpenAI::Options options;
  options.api_key = API_KEY;
  return options;
}

// Takes the address from a fake that already exists and uses the same key as fake_options, so that
// the two sides agree. Waits between retries go to the recorder and cost no time.
inline platform::openai::ClientOptions client_options(const FakeOpenAI& fake,
                                                      SleepRecorder& sleeps) {
  platform::openai::ClientOptions options;
  options.base_url = fake.base_url();
  options.api_key = API_KEY;
  options.timeout = std::chrono::seconds(30);
  options.retry_sleep = sleeps.hook();
  return options;
}

// Polls `condition` until it holds; false when it still does not after 10 s.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 10000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

}  // namespace openai_test
