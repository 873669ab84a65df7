#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/loader.hpp"
#include "config/secret_values.hpp"
#include "helpers.hpp"
#include "platform/text/secret_mask.hpp"

namespace kelo::config {
namespace {

using testing::TempProject;

TEST(SecretValues, SecretFieldNames) {
  struct Row {
    const char* key;
    bool secret;
  } rows[] = {
      {"api_key", true},      {"secret_key", true},   {"public_key", true}, {"bot_token", true},
      {"secret_token", true}, {"token", true},        {"password", true},   {"DB-Password", true},
      {"secret", true},       {"passwd", true},       {"key", false},       {"_key", false},
      {"max_tokens", false},  {"keys", false},        {"name", false},      {"tokenizer", false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_secret_field(r.key), r.secret) << r.key;
}

TEST(SecretValues, ValuesOfSecretFieldsAtAnyDepth) {
  const std::string yaml = R"(name: demo
llm:
  provider: openai
  api_key: sk-from-env-123
  model: gpt-4o-mini
connectors:
  - type: http_inbound
    auth: {type: bearer, token: "hook token 42"}
  - type: http_post
    headers:
      X-Api-Key: header-key-value
      X-Trace: plain-header
    secret: ${inputs.later}
approvals:
  - {type: telegram, bot_token: '123:abc-def', chat_id: 7}
nested:
  password:
    not: a scalar
)";
  EXPECT_EQ(secret_field_values(yaml), (std::vector<std::string>{"sk-from-env-123", "hook token 42", "header-key-value", "123:abc-def"}));
  EXPECT_TRUE(secret_field_values("a: [unclosed").empty());
}

TEST(SecretValues, EnvFileValuesAndTheEnvironmentsValues) {
  TempProject t;
  t.write(".env", "# comment\nSV_MODEL_KEY=file-value-111\nexport SV_HOOK='quoted value 222'\nSV_SHADOWED=from-file-333\n");
  ::setenv("SV_SHADOWED", "from-environment-444", 1);
  auto values = env_file_secrets(t.root() / ".env");
  ::unsetenv("SV_SHADOWED");
  EXPECT_EQ(values, (std::vector<std::string>{"file-value-111", "quoted value 222", "from-environment-444",
                                              "from-file-333"}));
  EXPECT_TRUE(env_file_secrets(t.root() / "missing.env").empty());
  EXPECT_TRUE(env_file_secrets(t.root()).empty());
}

TEST(SecretValues, LoadingAProjectRegistersItsSecrets) {
  TempProject t;
  t.write(".env", "SV_LOAD_DOTENV=dotenv-secret-555\nSV_SHORT=abc\n");
  ::setenv("SV_LOAD_FIELD", "field-secret-666", 1);
  t.write("project.yml", "name: demo\nllm:\n  provider: openai\n  model: m\n  api_key: ${env.SV_LOAD_FIELD}\n");
  t.write("agents/a.yml", "name: a\nsystem_prompt: hi\n");
  auto loaded = load_project(t.root());
  ::unsetenv("SV_LOAD_FIELD");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(text::masked_secrets("dotenv-secret-555 field-secret-666 abc"), "*** *** abc");
}

}  // namespace
}  // namespace kelo::config
