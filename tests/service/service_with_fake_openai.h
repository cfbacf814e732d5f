#pragma once
// A test suite sharing one service, started once, that talks to one fake OpenAI server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fake_openai/fake_openai.h"
#include "service/service_process.h"

class ServiceWithFakeOpenAI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakeOpenAI;
    svc_ = new testsupport::ServiceProcess(
        {.env = {{"OPENAI_BASE_URL", fake_->base_url()}, {"OPENAI_API_KEY", "sk-test"}}});
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete fake_;
  }

  // GET `path`, expecting `status`; the JSON reply.
  static nlohmann::ordered_json get(const std::string& path, int status = 200) {
    auto res = svc_->client().Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << path << " -> " << res->body;
    return nlohmann::ordered_json::parse(res->body);
  }

  static inline FakeOpenAI* fake_ = nullptr;
  static inline testsupport::ServiceProcess* svc_ = nullptr;
};
