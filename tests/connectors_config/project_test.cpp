// Entries as project loading hands them over: placeholders replaced first, then decoded here.
#include <cstdlib>
#include <fstream>

#include "config/loader.hpp"
#include "connectors/config/http_inbound_config.hpp"
#include "connectors/config/http_post_config.hpp"
#include "connectors/config/stdio_config.hpp"
#include "fixture.hpp"

namespace kelo::connectors {
namespace {

// Each test writes a project.yml into its own fresh temporary directory, which is deleted
// afterwards.
class ProjectEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kelo-connconfig-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  // Removes the whole temporary tree, including project.yml.
  void TearDown() override { std::filesystem::remove_all(root_); }

  // On a load failure it records the error and returns an empty config, so the size asserts fail
  // instead of indexing out of range.
  config::ProjectConfig load(const std::string& yml) {
    // The temporary stream is flushed and closed at the end of this statement, before load_project
    // reads the file.
    std::ofstream(root_ / "project.yml") << yml;
    auto p = config::load_project(root_);
    EXPECT_TRUE(p) << (p ? "" : p.error().display());
    return p ? p->config : config::ProjectConfig{};
  }

  std::filesystem::path root_;
};

// Environment placeholders are replaced during loading, so the decoders see plain values. A value
// made only of digits then arrives as an integer.
TEST_F(ProjectEntries, PlaceholdersArriveAsPlainValues) {
  ::setenv("KELO_CC_TOKEN", "s3cr3t-token", 1);
  ::setenv("KELO_CC_DIGITS", "424242", 1);
  auto cfg = load(
      "name: demo\n"
      "connectors:\n"
      "  - type: http_inbound\n"
      "    name: hook\n"
      "    port: 9000\n"
      "    auth: {type: bearer, token: '${env.KELO_CC_TOKEN}'}\n"
      "    extract: {stream_id: '$.chat', content: '$.text'}\n"
      "  - type: http_inbound\n"
      "    port: 9001\n"
      "    auth:\n"
      "      type: hmac\n"
      "      header: X-Sig\n"
      "      secret: ${env.KELO_CC_DIGITS}\n"
      "    extract: {stream_id: s, content: c}\n"
      "  - type: stdin\n"
      "outputs:\n"
      "  - type: http_post\n"
      "    url: 'https://api.example/bot${env.KELO_CC_TOKEN}/send'\n"
      "    on: [ResponseReady]\n"
      "    headers:\n"
      "      X-Key: ${env.KELO_CC_DIGITS}\n");
  ASSERT_EQ(cfg.connectors.size(), 3u);
  ASSERT_EQ(cfg.outputs.size(), 1u);

  auto hook = HttpInboundConfig::deserialize(cfg.connectors[0]);
  ASSERT_TRUE(hook) << hook.error().message();
  EXPECT_EQ(hook->port, 9000);
  // The bearer token holds the substituted environment value.
  EXPECT_EQ(std::get<AuthConfig::Bearer>(hook->auth.variant).token.expose(), "s3cr3t-token");

  // A credential that reads as a number is refused without being shown.
  auto digits = HttpInboundConfig::deserialize(cfg.connectors[1]);
  // The hmac secret replaced by 424242 decoded as an integer, so the string field refuses it.
  ASSERT_FALSE(digits);
  EXPECT_EQ(digits.error().message(), "invalid type: integer, expected a string");
  // Neither message nor display repeats the secret's digits.
  EXPECT_EQ(digits.error().display(), "invalid type: integer, expected a string");

  // A stdin entry with only its type decodes.
  EXPECT_TRUE(StdinConfig::deserialize(cfg.connectors[2]));

  auto post = HttpPostConfig::deserialize(cfg.outputs[0]);
  ASSERT_FALSE(post);
  // The same integer in a header value is refused, again without naming the value.
  EXPECT_EQ(post.error().display(), "invalid type: integer, expected a string");
}

}  // namespace
}  // namespace kelo::connectors
