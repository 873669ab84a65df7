/*
 * Tests how approval-channel settings are decoded from YAML, how a list of channel entries becomes
 * started and failed channels on the fixture's bus, and how socket addresses are parsed. Every
 * check compares exact error strings, so any change to a decoder's wording must be matched here.
 * Channels that start are real, so each test shuts down every one it started.
 * reserve_standard_input is process-wide state, and the test that sets it clears it again with an
 * empty string.
 */
#include "approval/channel.hpp"
#include "approval/channel_config.hpp"
#include "platform/httpserver/server.hpp"
#include "fixture.hpp"

namespace kelo::approval {
namespace {

using testing::parse_yaml;

// Fields are checked in the order bot_token, chat_id, bind, and `~` fails like an empty mapping.
// chat_id must fit i64: 2^63 is refused while -2^63 decodes. YAML tags and unknown fields such as
// `extra` are ignored.
TEST(ChannelConfig, TelegramDecoding) {
  struct Row {
    const char* yaml;
    const char* error;  // nullptr: decodes
  };
  const Row rows[] = {
      {"{type: telegram}", "missing field `bot_token`"},
      {"~", "missing field `bot_token`"},
      {"{type: telegram, bot_token: t}", "missing field `chat_id`"},
      {"{type: telegram, bot_token: t, chat_id: 1}", "missing field `bind`"},
      {"{bot_token: t, chat_id: -100123, bind: 'x'}", nullptr},
      {"{bot_token: t, chat_id: '5', bind: x}", "invalid type: string \"5\", expected i64"},
      {"{bot_token: t, chat_id: 1.5, bind: x}", "invalid type: floating point `1.5`, expected i64"},
      {"{bot_token: t, chat_id: 9223372036854775808, bind: x}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{bot_token: t, chat_id: -9223372036854775808, bind: x}", nullptr},
      {"{bot_token: t, chat_id: 1, bind: x, callback_path: null}", "invalid type: unit value, expected a string"},
      {"{bot_token: 12345, chat_id: 1, bind: x}", "invalid type: integer, expected a string"},  // the secret stays out
      {"{bot_token: t, chat_id: 1, bind: 8080}", "invalid type: integer `8080`, expected a string"},
      {"{5: x, bot_token: t, chat_id: 1, bind: x}", "invalid type: integer `5`, expected field identifier"},
      {"[a]", "invalid type: sequence, expected struct TelegramChannelConfig"},
      {"plain", "invalid type: string \"plain\", expected struct TelegramChannelConfig"},
      {"!custom {bot_token: !t t, chat_id: !n 7, bind: x, extra: [1]}", nullptr},
  };
  for (const auto& row : rows) {
    auto got = TelegramChannelConfig::deserialize(parse_yaml(row.yaml));
    if (row.error) {
      ASSERT_FALSE(got) << row.yaml;
      EXPECT_EQ(got.error(), row.error) << row.yaml;
    } else {
      // got.error() is read only on failure, since a successful result holds no error.
      EXPECT_TRUE(got) << row.yaml << ": " << (got ? "" : got.error());
    }
  }
  // An omitted callback_path takes the default "/telegram/callback", and `secret_token: null`
  // decodes to absent, whereas `callback_path: null` was refused above.
  auto full = TelegramChannelConfig::deserialize(
      parse_yaml("{name: n, bot_token: tok, chat_id: -42, bind: '127.0.0.1:9', secret_token: null}"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "n");
  EXPECT_EQ(full->chat_id, -42);
  EXPECT_EQ(full->callback_path, "/telegram/callback");
  EXPECT_FALSE(full->secret_token);
}

// A terminal entry needs no fields, so both an empty mapping and `~` decode.
TEST(ChannelConfig, TerminalDecoding) {
  EXPECT_TRUE(TerminalChannelConfig::deserialize(parse_yaml("{type: terminal}")));
  EXPECT_TRUE(TerminalChannelConfig::deserialize(parse_yaml("~")));
  ASSERT_FALSE(TerminalChannelConfig::deserialize(parse_yaml("[1]")));
  EXPECT_EQ(TerminalChannelConfig::deserialize(parse_yaml("[1]")).error(),
            "invalid type: sequence, expected struct TerminalChannelConfig");
  // Project loading refuses repeated keys first; the decoder refuses them too, naming the field.
  const auto dup = yaml::Value::mapping({{yaml::Value::string("name"), yaml::Value::string("a")},
                                         {yaml::Value::string("name"), yaml::Value::string("b")}});
  ASSERT_FALSE(TerminalChannelConfig::deserialize(dup));
  EXPECT_EQ(TerminalChannelConfig::deserialize(dup).error(), "duplicate field `name`");
  // The duplicate is reported by field name even when the repeated value is null.
  const auto dup_tg = yaml::Value::mapping({{yaml::Value::string("bot_token"), yaml::Value::string("a")},
                                            {yaml::Value::string("bot_token"), yaml::Value::null()}});
  ASSERT_FALSE(TelegramChannelConfig::deserialize(dup_tg));
  EXPECT_EQ(TelegramChannelConfig::deserialize(dup_tg).error(), "duplicate field `bot_token`");
  ASSERT_FALSE(TerminalChannelConfig::deserialize(parse_yaml("{name: 5}")));
  EXPECT_EQ(TerminalChannelConfig::deserialize(parse_yaml("{name: 5}")).error(),
            "invalid type: integer `5`, expected a string");
}

class BuildTest : public testing::BusFixture {};

// Each row lists entries, the names expected to start (in entry order) or the exact error. A
// missing name defaults to the type. Row four shows that an entry's decoding fails before its name
// is compared for duplicates, and every error carries the "approvals:" prefix.
TEST_F(BuildTest, EntriesTable) {
  struct Row {
    std::vector<const char*> entries;
    std::vector<std::string> started;  // when it builds
    const char* error;                 // nullptr: builds
  };
  const std::vector<Row> rows = {
      {{}, {}, nullptr},
      {{"{type: terminal}"}, {"terminal"}, nullptr},
      {{"{type: terminal, name: ops}", "{type: terminal, name: ops}"}, {}, "approvals: duplicate plugin name 'ops' in section"},
      {{"{type: terminal, name: ops}", "{type: telegram, name: ops}"},
       {},
       "approvals: invalid config for 'ops' (type 'telegram'): missing field `bot_token`"},
      {{"{type: terminal, name: 5}"}, {}, "approvals: invalid config for 'terminal' (type 'terminal'): invalid type: integer `5`, expected a string"},
      {{"{name: x}"}, {}, "approvals: plugin entry is missing the 'type' discriminator"},
      {{"{type: 3}"}, {}, "approvals: plugin entry 'type' must be a string"},
      {{"{type: webhook}"}, {}, "approvals: unknown plugin type 'webhook'"},
      {{"just text"}, {}, "approvals: plugin entry must be a YAML mapping"},
      {{"{type: !t terminal, name: !n a}", "{type: telegram, bot_token: t, chat_id: 1, bind: '127.0.0.1:0'}"},
       {"a", "telegram"},
       nullptr},
  };
  for (const auto& row : rows) {
    std::vector<yaml::Value> entries;
    for (const char* e : row.entries) entries.push_back(testing::parse_yaml(e));
    auto got = build_approval_channels(std::move(entries), bus_);
    if (row.error) {
      ASSERT_FALSE(got) << row.error;
      EXPECT_EQ(got.error(), row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> names;
    for (const auto& h : got->started) names.push_back(h.name);
    EXPECT_EQ(names, row.started);
    EXPECT_TRUE(got->failed.empty());
    // Shutting the started channels down keeps one row's channels from running on into the next.
    for (auto& h : got->started) shutdown_approval_channels(std::move(h));
  }
}

// A channel that fails to start does not fail the build: it is listed in `failed` with its name
// and message, and the remaining entries still start.
TEST_F(BuildTest, StartFailuresAreReportedAndOthersStart) {
  // Hold a port so the Telegram channel cannot bind it.
  auto holder = http::HttpServer::bind(*http::parse_socket_address("127.0.0.1:0"), 1024);
  ASSERT_TRUE(holder);
  const std::string taken = "127.0.0.1:" + std::to_string((*holder)->port());
  std::vector<yaml::Value> entries = {
      testing::parse_yaml("{type: telegram, name: tg, bot_token: SECRET-TOKEN, chat_id: 1, bind: '" + taken + "'}"),
      testing::parse_yaml("{type: telegram, name: host, bot_token: t, chat_id: 1, bind: 'localhost:8088'}"),
      testing::parse_yaml("{type: terminal}")};
  auto got = build_approval_channels(std::move(entries), bus_);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->failed.size(), 2u);
  EXPECT_EQ(got->failed[0].first, "tg");
  // The message quotes the address but not the bot token.
  EXPECT_EQ(got->failed[0].second, "failed to bind " + taken + ": Address already in use (os error 98)");
  // A host name is refused when the address is parsed, and that failure is reported like a bind
  // failure.
  EXPECT_EQ(got->failed[1].second, "invalid bind 'localhost:8088': invalid socket address syntax");
  ASSERT_EQ(got->started.size(), 1u);
  EXPECT_EQ(got->started[0].name, "terminal");
  shutdown_approval_channels(std::move(got->started[0]));

  // Standard input reserved for another use: the terminal channel refuses to start.
  reserve_standard_input("standard input carries the MCP wire");
  auto refused = build_approval_channels({testing::parse_yaml("{type: terminal}")}, bus_);
  // The reservation is cleared before any assertion, so a failing check cannot leave standard
  // input reserved for later tests.
  reserve_standard_input("");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->failed.size(), 1u);
  EXPECT_EQ(refused->failed[0].second, "standard input carries the MCP wire");
}

// Only a numeric IPv4 address or a bracketed IPv6 address with a port in 0..65535 is accepted.
// Host names, a missing port, leading zeros, three-part IPv4, zone ids, unbracketed IPv6, a signed
// port and empty text are all refused. IPv6 is shown compressed, for example [0:0::1]:1 becomes
// [::1]:1.
TEST(SocketAddress, Parsing) {
  struct Row {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  const Row rows[] = {{"127.0.0.1:8088", "127.0.0.1:8088"}, {"[::1]:8088", "[::1]:8088"},
                      {"[0:0::1]:1", "[::1]:1"},         {"localhost:8088", nullptr},
                      {"127.0.0.1", nullptr},            {"127.0.0.1:65536", nullptr},
                      {"01.2.3.4:1", nullptr},           {"1.2.3:1", nullptr},
                      {"[fe80::1%eth0]:1", nullptr},     {"::1:80", nullptr},
                      {"1.2.3.4:+1", nullptr},           {"", nullptr}};
  for (const auto& row : rows) {
    auto got = http::parse_socket_address(row.text);
    if (row.shown) {
      ASSERT_TRUE(got) << row.text;
      EXPECT_EQ(got->to_string(), row.shown);
    } else {
      ASSERT_FALSE(got) << row.text;
      EXPECT_EQ(got.error(), "invalid socket address syntax");
    }
  }
}

}  // namespace
}  // namespace kelo::approval
