// Rules every entry decoder shares: the entry's own kind, keys, repeated keys behind tags.
#include <functional>

#include "connectors/config/cron_config.hpp"
#include "connectors/config/file_append_config.hpp"
#include "connectors/config/file_read_config.hpp"
#include "connectors/config/http_inbound_config.hpp"
#include "connectors/config/http_poll_config.hpp"
#include "connectors/config/http_post_config.hpp"
#include "connectors/config/stdio_config.hpp"
#include "fixture.hpp"

namespace kelo::connectors {
namespace {

using testing::error_of;

// One row per entry decoder: the record name that appears in type errors, the decoder under test,
// the smallest set of required keys, and the required key expected to be reported missing first
// (null when none is required).
struct Entry {
  const char* record;  // "struct X"
  std::function<std::string(std::string_view)> error_of;
  const char* minimal;  // the required keys, as flow mapping members
  const char* first_missing;
};

// StdinConfig requires no keys, so its minimal text is empty and its null forms decode without
// error.
const Entry kEntries[] = {
    {"struct CronConfig", error_of<CronConfig>, "cron: '* * * * *'", "cron"},
    {"struct HttpPostConfig", error_of<HttpPostConfig>, "url: u", "url"},
    {"struct StdinConfig", error_of<StdinConfig>, "", nullptr},
    {"struct StdoutConfig", error_of<StdoutConfig>, "template: t", "template"},
    {"struct FileAppendConfig", error_of<FileAppendConfig>, "path: p, template: t", "path"},
    {"struct FileReadConfig", error_of<FileReadConfig>, "path: p", "path"},
    {"struct HttpPollConfig", error_of<HttpPollConfig>, "url: u, extract: {items: i, stream_id: s, content: c}", "url"},
    {"struct HttpInboundConfig", error_of<HttpInboundConfig>, "port: 1, extract: {stream_id: s, content: c}", "port"},
};

TEST(EntryDecoding, SharedRules) {
  for (const auto& e : kEntries) {
    SCOPED_TRACE(e.record);
    const std::string min = e.minimal;
    // sep joins the minimal keys to the key under test only when there are minimal keys. For the
    // stdin row this yields "{0: x}" rather than "{, 0: x}".
    const std::string sep = min.empty() ? "" : ", ";
    // The entry itself: null forms read as an empty mapping; other kinds name the record.
    for (const char* null_form : {"~", "null", "!tag", "!tag ~"}) {
      // Null, a bare tag and a tagged null all decode as an empty mapping. The result is therefore
      // either the first missing field or, for StdinConfig, success.
      EXPECT_EQ(e.error_of(null_form), e.first_missing ? "missing field `" + std::string(e.first_missing) + "`" : "")
          << null_form;
    }
    // A sequence, string or integer entry is refused with the record name, e.g. "expected struct
    // CronConfig".
    EXPECT_EQ(e.error_of("[a]"), std::string("invalid type: sequence, expected ") + e.record);
    EXPECT_EQ(e.error_of("plain"), std::string("invalid type: string \"plain\", expected ") + e.record);
    EXPECT_EQ(e.error_of("5"), std::string("invalid type: integer `5`, expected ") + e.record);
    // Required keys only, under a tag and with unknown keys (`type` among them) skipped.
    EXPECT_EQ(e.error_of("!entry {type: x, interval: [1, {a: b}], NAME: 5" + sep + min + "}"), "");
    // Keys are typed: a key that is not text names no field, even one that counts fields.
    EXPECT_EQ(e.error_of("{" + min + sep + "0: x}"), "invalid type: integer `0`, expected field identifier");
    // Boolean, null and sequence keys are each refused with their own kind in the message, even
    // when all required keys are present.
    EXPECT_EQ(e.error_of("{" + min + sep + "true: x}"), "invalid type: boolean `true`, expected field identifier");
    EXPECT_EQ(e.error_of("{" + min + sep + "~: x}"), "invalid type: unit value, expected field identifier");
    EXPECT_EQ(e.error_of("{" + min + sep + "[a]: x}"), "invalid type: sequence, expected field identifier");
    // The loader lets a key repeat when one occurrence is tagged; the decoder refuses it.
    EXPECT_EQ(e.error_of("{" + min + sep + "name: a, !k name: b}"), "duplicate field `name`");
    // `name` is optional text.
    EXPECT_EQ(e.error_of("{" + min + sep + "name: ~}"), "");
    // `name` must be a YAML string; an integer is not converted, while null is accepted as unset
    // (checked just above).
    EXPECT_EQ(e.error_of("{" + min + sep + "name: 7}"), "invalid type: integer `7`, expected a string");
  }
}

// Required fields are checked in declaration order, not in the order the YAML writes its keys. A
// nested mapping is decoded when its key is reached, so its own missing field is reported before
// an outer one: "{extract: {items: i}}" names stream_id, not url. An empty extract: is read as an
// empty mapping.
TEST(EntryDecoding, FirstMissingFieldInDeclarationOrder) {
  const struct {
    std::function<std::string(std::string_view)> error_of;
    const char* yaml;
    const char* error;
  } rows[] = {
      {error_of<FileAppendConfig>, "{template: t}", "missing field `path`"},
      {error_of<FileAppendConfig>, "{path: p}", "missing field `template`"},
      {error_of<HttpPollConfig>, "{extract: {items: i, stream_id: s, content: c}}", "missing field `url`"},
      {error_of<HttpPollConfig>, "{extract: {items: i}}", "missing field `stream_id`"},
      {error_of<HttpPollConfig>, "{url: u}", "missing field `extract`"},
      {error_of<HttpPollConfig>, "{url: u, extract: {items: i}}", "missing field `stream_id`"},
      {error_of<HttpPollConfig>, "{url: u, extract: {content: c, stream_id: s}}", "missing field `items`"},
      {error_of<HttpPollConfig>, "{url: u, extract: {items: i, stream_id: s}}", "missing field `content`"},
      {error_of<HttpPollConfig>, "{url: u, extract: }", "missing field `items`"},
      {error_of<HttpPollConfig>, "{url: u, extract: {items: i, stream_id: s, content: c}, cursor: {from_item: f}}",
       "missing field `param`"},
      {error_of<HttpPollConfig>, "{url: u, extract: {items: i, stream_id: s, content: c}, cursor: {param: p}}",
       "missing field `from_item`"},
      {error_of<HttpInboundConfig>, "{type: http_inbound}", "missing field `port`"},
      {error_of<HttpInboundConfig>, "{extract: {stream_id: s, content: c}}", "missing field `port`"},
      {error_of<HttpInboundConfig>, "{type: http_inbound, port: 8080}", "missing field `extract`"},
      {error_of<HttpInboundConfig>, "{port: 1, extract: }", "missing field `stream_id`"},
      {error_of<HttpInboundConfig>, "{port: 1, extract: {stream_id: s}}", "missing field `content`"},
      {error_of<HttpInboundConfig>, "{port: 1, extract: {content: c}}", "missing field `stream_id`"},
      // Keys match exactly.
      {error_of<HttpPostConfig>, "{URL: u}", "missing field `url`"},
      {error_of<CronConfig>, "{Cron: x}", "missing field `cron`"},
  };
  // Each row compares the exact error text.
  for (const auto& r : rows) EXPECT_EQ(r.error_of(r.yaml), r.error) << r.yaml;
}

}  // namespace
}  // namespace kelo::connectors
