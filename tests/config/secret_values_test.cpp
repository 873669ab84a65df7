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

TEST(SecretValues, EnvironmentNamesThatMarkASecret) {
  struct Row {
    const char* name;
    bool secret;
  } rows[] = {
      {"OPENAI_API_KEY", true},     {"DEPLOY_TOKEN", true},  {"DB_PASSWORD", true},     {"AWS_SECRET_ACCESS_KEY", true},
      {"SMTP_PASS", true},          {"FTP_PASSWD", true},    {"GCP_CREDENTIALS", true}, {"AZURE_CREDENTIAL", true},
      {"BASIC_AUTH", true},         {"PRIVATE", true},      {"session-cookie", true},  {"my.api.key", true},
      {"key", true},                {"__TOKEN__", true},     {"MONKEY", false},         {"KEYBOARD_LAYOUT", false},
      {"API_KEYS", false},          {"AUTHOR", false},       {"PASSPORT_NO", false},    {"TOKENIZER", false},
      {"APP_ENV", false},           {"MODEL_NAME", false},   {"REPORT_DIR", false},     {"KEY2", false},
      {"", false},                  {"___", false},
      // The last word, or the end of one word.
      {"MYSQL_PWD", true},          {"PGPASSWORD", true},    {"GITHUB_PAT", true},      {"GH_PAT", true},
      {"APIKEY", true},             {"OPENAI_APIKEY", true}, {"CLIENTSECRET", true},    {"GHTOKEN", true},
      {"MY-TOKEN", true},           {"app.secret", true},    {"API_KEY_2", true},       {"DB_PASSWORD_01", true},
      // Words split where a lower case letter meets an upper case one.
      {"apiKey", true},             {"authToken", true},     {"dbPassword", true},      {"OAuthToken", true},
      {"myAPIKey", true},           {"GitHubPAT", true},     {"sessionCookie", true},   {"keyboardLayout", false},
      {"tokenLimit", false},        {"authProvider", false}, {"maxTokens", false},      {"passwordMinLength", true},
      // A secret word wherever it stands: a secret, unless the last word names a setting about it.
      {"SECRET_KEY_BASE", true},    {"TOKEN_V2", true},      {"PRIVATE_KEY_PEM", true}, {"CREDENTIALS_JSON", true},
      {"VAULT_SECRET_ID", true},    {"GITHUB_TOKEN_2", true}, {"OPENAI_API_KEY_PROD", true}, {"STRIPE_KEY_LIVE", true},
      {"API_KEY_V2", true},         {"DB_PASS_PROD", true},  {"AUTH_HEADER", true},     {"COOKIE_VALUE", true},
      {"PGPASSWORD_OLD", true},     {"GH_PAT_CI", true},     {"TOKEN_TTL", true},       {"PASSWORD_MIN_LENGTH", true},
      {"TOKEN_LIMIT", false},       {"SECRET_NAME", false},  {"SECRET_KEY_FILE", false}, {"PRIVATE_KEY_PATH", false},
      {"TOKEN_URL", false},         {"PASSWORD_MODE", false}, {"SECRET_PROVIDER", false}, {"CREDENTIALS_FILE", false},
      {"TOKEN_LIMIT_2", false},     {"AUTH_PROVIDER", false}, {"AUTH_MODE", false},     {"SSH_AUTH_SOCK", false},
      {"AUTH_HEADER_NAME", false},  {"KEY_DIR", false},      {"AUTH_TYPE", false},      {"AUTH_ENABLED", false},
      {"TOKEN_COUNT", false},       {"COOKIE_SIZE", false},  {"AUTH_TIMEOUT", false},
      // An identifier names a key; after SECRET it is a credential.
      {"KEY_ID", false},            {"AWS_ACCESS_KEY_ID", false}, {"accessKeyId", false}, {"AUTH_CLIENT_ID", false},
      {"AWS_SECRET_ACCESS_KEY", true}, {"CLIENT_SECRET", true}, {"secretId", true},      {"APP_CLIENTSECRET_ID", true},
      // Other words that only contain a secret word.
      {"MAX_TOKENS", false},        {"BYPASS", false},       {"PATH", false},           {"COMPASS_DIR", false},
      {"OPENAI_MODEL", false},      {"REGION", false},       {"DATABASE_URL", false},   {"LOG_LEVEL", false},
      // The shell's working directories.
      {"PWD", false},               {"OLDPWD", false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_secret_name(r.name), r.secret) << r.name;
}

// A value that switches a setting is data whatever its name; any other value of a secret's name is
// a secret.
TEST(SecretValues, SwitchValuesAreData) {
  struct Row {
    const char* name;
    const char* value;
    bool secret;
  } rows[] = {
      {"REQUIRE_AUTH", "enabled", false}, {"REQUIRE_AUTH", "Disabled", false}, {"USE_TOKEN", "TRUE", false},
      {"COOKIE_SECURE", "off", false},    {"AUTH_CHECK", "none", false},       {"AUTH_CHECK", "yes", false},
      {"AUTH_CHECK", "no", false},        {"AUTH_CHECK", "on", false},         {"AUTH_CHECK", "false", false},
      {"API_KEY", "enabled-key-1", true}, {"API_KEY", "nonexistent", true},    {"REGION", "eu-west-1", false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_secret_entry(r.name, r.value), r.secret) << r.name << "=" << r.value;
}

TEST(SecretValues, UrlPasswords) {
  struct Row {
    const char* text;
    std::vector<std::string> passwords;
  } rows[] = {
      {"postgres://app:S3cretPw99@db/app", {"S3cretPw99"}},
      {"redis://:only-pass@cache:6379/0", {"only-pass"}},
      {"https://u:p%40ss%2Fword@h", {"p%40ss%2Fword", "p@ss/word"}},
      {"mysql://app:p@ss@db", {"p@ss"}},  // the last @ ends the user information
      {"primary=postgres://a:first-pw@h1/x,replica=postgres://b:second-pw@h2", {"first-pw", "second-pw"}},
      {"see http://a:spaced-pw@h and more", {"spaced-pw"}},
      {"amqp://guest:guest@rabbit", {"guest"}},
      {"https://example.com/path?x=a:b@c", {}},  // '@' past the authority
      {"https://user@host:8080/app", {}},
      {"https://host:8080", {}},
      {"ssh://git@github.com/org/repo", {}},
      {"https://user:@host", {}},
      {"://a:b@c", {}},
      {"no url at all", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(url_passwords(r.text), r.passwords) << r.text;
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

TEST(SecretValues, EnvFileValuesOfSecretNamesAndTheEnvironmentsValues) {
  TempProject t;
  t.write(".env",
          "# comment\nSV_MODEL_KEY=file-value-111\nexport SV_HOOK_TOKEN='quoted value 222'\n"
          "SV_SHADOWED_PASSWORD=from-file-333\nSV_REGION=production-eu\nSV_ORDINARY=from-file-777\n");
  ::setenv("SV_SHADOWED_PASSWORD", "from-environment-444", 1);
  ::setenv("SV_ORDINARY", "from-environment-888", 1);
  auto values = env_file_secrets(t.root() / ".env");
  ::unsetenv("SV_SHADOWED_PASSWORD");
  ::unsetenv("SV_ORDINARY");
  EXPECT_EQ(values, (std::vector<std::string>{"file-value-111", "quoted value 222", "from-environment-444",
                                              "from-file-333"}));
  EXPECT_TRUE(env_file_secrets(t.root() / "missing.env").empty());
  EXPECT_TRUE(env_file_secrets(t.root()).empty());
}

// Another reader of the file takes what the loader passes over: each line that reads as KEY=VALUE
// gives its secret, before and after one that does not, in a file that starts with a byte-order
// mark; URL passwords count whatever the name.
TEST(SecretValues, EnvFileSecretsPastAnUnreadableLine) {
  TempProject t;
  t.write(".env",
          "\xEF\xBB\xBFSV_BOM_TOKEN=bom-token-1234\nSV_DB_URL=postgres://app:url-pass-5678@db/app\n"
          "this line is no pair\nSV_AFTER_TOKEN=after-tok-1234\nSV_OPEN_SECRET=\"never closed\n"
          "MY-TOKEN=hyphen-tok-9999\nSV_REF_SECRET=\"${SV_AFTER_TOKEN}-ref\"\nSV_PLAIN=ordinary-setting\n");
  EXPECT_EQ(env_file_secrets(t.root() / ".env"),
            (std::vector<std::string>{"bom-token-1234", "url-pass-5678", "after-tok-1234", "hyphen-tok-9999",
                                      "after-tok-1234-ref"}));
}

TEST(SecretValues, LoadingAProjectRegistersItsSecrets) {
  TempProject t;
  t.write(".env", "SV_LOAD_DOTENV_SECRET=dotenv-secret-555\nSV_SHORT_KEY=abc\nSV_LOAD_MODE=ordinary-setting\n");
  ::setenv("SV_LOAD_FIELD", "field-secret-666", 1);
  ::setenv("SV_LOAD_ENV_ONLY_AUTH", "environment-secret-999", 1);
  ::setenv("SV_LOAD_ENV_ONLY", "environment-setting-000", 1);
  t.write("project.yml", "name: demo\nllm:\n  provider: openai\n  model: m\n  api_key: ${env.SV_LOAD_FIELD}\n");
  t.write("agents/a.yml", "name: a\nsystem_prompt: hi\n");
  auto loaded = load_project(t.root());
  ::unsetenv("SV_LOAD_FIELD");
  ::unsetenv("SV_LOAD_ENV_ONLY_AUTH");
  ::unsetenv("SV_LOAD_ENV_ONLY");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(text::masked_secrets("dotenv-secret-555 field-secret-666 environment-secret-999 abc"), "*** *** *** abc");
  EXPECT_EQ(text::masked_secrets("ordinary-setting environment-setting-000"), "ordinary-setting environment-setting-000");
}

}  // namespace
}  // namespace kelo::config
