/*
 * Checks how the approval channel is picked from the `--approval` mode and the project's
 * `approvals` sections, and which setups are refused with which message. Each project is built by
 * `with_approvals`, whose sections name a channel type that does not exist, so building them fails
 * with an error beginning "approvals: ".
 */
#include "cli/approval_wiring.hpp"

#include <gtest/gtest.h>

#include "events/store/sqlite_store.hpp"

namespace kelo::cli {
namespace {

// Builds a config with `n` approval sections, each a mapping whose `type` is
// "no_such_channel_type", plus an optional default channel name.
config::ProjectConfig with_approvals(std::size_t n, std::optional<std::string> default_channel) {
  config::ProjectConfig cfg;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<yaml::Value::Entry> entries;
    entries.push_back({yaml::Value::string("type"), yaml::Value::string("no_such_channel_type")});
    cfg.approvals.push_back(yaml::Value::mapping(std::move(entries)));
  }
  cfg.default_approval_channel = std::move(default_channel);
  return cfg;
}

TEST(ApprovalWiring, ChannelNameByModeAndProject) {
  using O = std::optional<std::string>;
  // An explicit "terminal" mode wins over the project's sections and default. "webhook" and the
  // differently cased "Terminal" give no name.
  EXPECT_EQ(resolve_approval_channel("terminal", with_approvals(2, "ops")), O("terminal"));
  EXPECT_EQ(resolve_approval_channel("webhook", with_approvals(0, std::nullopt)), std::nullopt);
  EXPECT_EQ(resolve_approval_channel("Terminal", with_approvals(0, std::nullopt)), std::nullopt);
  // Without a mode, the result depends on the sections. With sections, the configured default is
  // used, and two sections with no default give no name. With no sections the result is
  // "terminal", ignoring any default.
  EXPECT_EQ(resolve_approval_channel(std::nullopt, with_approvals(1, "ops")), O("ops"));
  EXPECT_EQ(resolve_approval_channel(std::nullopt, with_approvals(2, std::nullopt)), std::nullopt);
  EXPECT_EQ(resolve_approval_channel(std::nullopt, with_approvals(0, "ignored")), O("terminal"));
}

TEST(ApprovalWiring, RefusedModesAndBadSections) {
  // `mkdtemp` replaces the XXXXXX, so each run gets a fresh directory for a real SQLite-backed
  // bus.
  char tmpl[] = "/tmp/kelo-wiring-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  auto store = events::SqliteEventStore::open(dir / "events.db");
  ASSERT_TRUE(store);
  auto bus = std::make_shared<events::EventBus>(std::make_shared<events::SqliteEventStore>(std::move(*store)));

  // Webhook mode is refused even when a callback URL is given.
  auto webhook = setup_approval_channels(with_approvals(0, std::nullopt), bus, "webhook", "http://cb");
  ASSERT_FALSE(webhook);
  EXPECT_EQ(webhook.error(), "webhook approval requires the 'webhook' feature — this build has no webhook approval channel");
  auto upper = setup_approval_channels(with_approvals(0, std::nullopt), bus, "Terminal", std::nullopt);
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(),
            "unknown approval mode 'Terminal'. Expected 'terminal' or 'webhook' (or remove --approval to use "
            "project.yml::approvals)");
  auto bad = setup_approval_channels(with_approvals(1, std::nullopt), bus, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("approvals: ")) << bad.error();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelo::cli
