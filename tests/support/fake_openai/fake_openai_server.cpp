// Runs the fake OpenAI server as a process, for benchmarks and manual runs.
//
//   fake_openai_server [--port N] [--embedding-delay-ms MS] [--chat-delay-ms MS]
//                      [--token-delay-ms MS] [--chat-reply TEXT] [--api-key KEY]
//
// --token-delay-ms is the wait before each token of a streamed chat answer.
//
// Prints "LISTENING <port>" on standard output once it accepts connections and serves until
// SIGTERM or SIGINT.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pthread.h>

#include "fake_openai/fake_openai.h"

namespace {

constexpr const char* USAGE =
    "usage: fake_openai_server [--port N] [--embedding-delay-ms MS] [--chat-delay-ms MS] "
    "[--token-delay-ms MS] [--chat-reply TEXT] [--api-key KEY]\n";

int parse_non_negative(std::string_view flag, const std::string& value) {
  std::size_t used = 0;
  int number = -1;
  try {
    number = std::stoi(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != value.size() || number < 0) {
    throw std::invalid_argument(std::string(flag) + " needs a non-negative integer, got '" + value +
                                "'");
  }
  return number;
}

}  // namespace

int main(int argc, char** argv) {
  FakeOpenAI::Options options;
  options.keep_alive = true;
  int embedding_delay_ms = 0;
  int chat_delay_ms = 0;
  int token_delay_ms = 0;
  std::optional<std::string> chat_reply;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string_view flag = argv[i];
      if (flag == "--help" || flag == "-h") {
        std::cout << USAGE;
        return 0;
      }
      if (i + 1 >= argc) throw std::invalid_argument(std::string(flag) + " needs a value");
      const std::string value = argv[++i];
      if (flag == "--port") {
        options.port = parse_non_negative(flag, value);
      } else if (flag == "--embedding-delay-ms") {
        embedding_delay_ms = parse_non_negative(flag, value);
      } else if (flag == "--chat-delay-ms") {
        chat_delay_ms = parse_non_negative(flag, value);
      } else if (flag == "--token-delay-ms") {
        token_delay_ms = parse_non_negative(flag, value);
      } else if (flag == "--chat-reply") {
        chat_reply = value;
      } else if (flag == "--api-key") {
        options.api_key = value;
      } else {
        throw std::invalid_argument("unknown option " + std::string(flag));
      }
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n' << USAGE;
    return 2;
  }

  // Block the stop signals in every thread (the server's threads inherit the mask) and wait
  // for them here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    FakeOpenAI fake(options);
    fake.set_delay(FakeOpenAI::Endpoint::EMBEDDINGS, std::chrono::milliseconds(embedding_delay_ms));
    fake.set_delay(FakeOpenAI::Endpoint::CHAT, std::chrono::milliseconds(chat_delay_ms));
    fake.set_token_delay(std::chrono::milliseconds(token_delay_ms));
    if (chat_reply) fake.set_chat_reply(*chat_reply);
    std::cout << "LISTENING " << fake.port() << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
  } catch (const std::exception& e) {
    std::cerr << "fake_openai_server: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
