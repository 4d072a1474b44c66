#pragma once
// The application of session_fixture.hpp with every model vendor's address
// on one fake vendor server: the base of the chat and provider command tests.
#include <gtest/gtest.h>

#include "commands/session_fixture.hpp"
#include "fakes/llm.hpp"

namespace vrem::test {

class FakeVendorsApp : public ::testing::Test {
 protected:
  void SetUp() override {
    env.adjust = [this](app::config::Settings& s) {
      s.openai_url = llm.openai_host();
      s.anthropic_url = llm.anthropic_host();
      s.ollama_url = llm.ollama_url();
      s.lm_studio_url = llm.lm_studio_url();
    };
    ASSERT_TRUE(env.start());
  }

  FakeLlm llm;
  ErpApp env;
};

}  // namespace vrem::test
