/*
 * Runs a one-step pipeline against a local HTTP server that answers the chat-completions path with
 * a canned reply, so the OpenAI provider's request and response handling is exercised over a real
 * connection. The test then parses the single request the server recorded to check the system
 * prompt, the substituted task, the token cap and the tool list. Last, it reads the step stream's
 * LlmCallCompleted event to check that the reply's usage counts and content were logged.
 */
#include <gtest/gtest.h>

#include "handlers/harness.hpp"
#include "llm/openai.hpp"
#include "platform/json/reader.hpp"
#include "platform_http/stub_server.hpp"

namespace kelo::handlers {
namespace {

class OpenAiRunTest : public testing::PipelineFixture {};

TEST_F(OpenAiRunTest, AgentStepOverTheWire) {
  write("agents/writer.yml", "name: writer\nsystem_prompt: Be brief.\ntools: [read_file]\n");
  write("pipelines/one.yml", "name: one\nsteps:\n  - {id: a, agent: writer, task: \"say ${inputs.w}\"}\n");
  load();
  kelo::testing::StubServer server;
  server.on("/v1/chat/completions",
            kelo::testing::Canned::ok(R"({"model":"m","choices":[{"message":{"role":"assistant","content":"hello"}}],)"
                                      R"("usage":{"prompt_tokens":12,"completion_tokens":3}})"));
  services.provider = llm::OpenAiProvider::create(server.url("/v1"), std::string("sk-test"), "m");
  auto r = run_pipeline(services, PipelineRunRequest::create("one", {{"w", "hi"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->final_output, "hello");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::parse(reqs[0].body);
  ASSERT_TRUE(body) << reqs[0].body;
  const auto& msgs = *body->find("messages")->as_array();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(*msgs[0].find("content")->as_string(), "Be brief.");
  EXPECT_EQ(*msgs[1].find("content")->as_string(), "say hi");
  // writer.yml sets no max_tokens, yet the body carries 4096.
  EXPECT_EQ(body->find("max_tokens")->as_u64(), 4096u);
  // The agent lists only read_file, so exactly one tool definition is sent.
  EXPECT_EQ(body->find("tools")->as_array()->size(), 1u);

  auto done = payloads<events::LlmCallCompleted>(r->stream_id + ":step:a");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].usage->input_tokens, 12u);
  EXPECT_EQ(done[0].usage->output_tokens, 3u);
  EXPECT_EQ(done[0].content_preview, "hello");
}

}  // namespace
}  // namespace kelo::handlers
