/*
 * Checks that the HTTP post, stdin, stdout and file-append configs decode from YAML into the
 * expected structs, and that bad input is refused with an exact error message. Each decoding case
 * derives its expected value from the struct's defaults and feeds both to expect_decodes. Each
 * refusal is a row of YAML and message checked through error_of. The cases fix the defaults and
 * show that null often means absent. They also show that unknown keys and YAML tags are ignored,
 * and that integer ranges are enforced.
 */
#include "connectors/config/file_append_config.hpp"
#include "connectors/config/http_post_config.hpp"
#include "connectors/config/stdio_config.hpp"
#include "fixture.hpp"

namespace kelo::connectors {
namespace {

using testing::error_of;
using testing::parse_yaml;

// Needs a T with a static deserialize whose result converts to bool, dereferences to a T and
// offers error().message().
template <class T>
void expect_decodes(const char* yaml, const T& want) {
  auto got = T::deserialize(parse_yaml(yaml));
  // An ASSERT inside a helper only returns from the helper, so the calling test still runs its
  // later cases.
  ASSERT_TRUE(got) << yaml << ": " << got.error().message();
  EXPECT_EQ(*got, want) << yaml;
}

TEST(HttpPostConfig, Decodes) {
  // Only url is set, so the lines below pin the defaults that every other case starts from.
  const HttpPostConfig base{.url = "u"};
  EXPECT_EQ(base.method, "POST");
  EXPECT_EQ(base.retry.attempts, 3u);
  EXPECT_EQ(base.retry.backoff_secs, (std::vector<std::uint64_t>{1, 5, 30}));
  // Copies base and applies one edit, so each case states only how it differs from the defaults.
  auto with = [&](auto f) {
    HttpPostConfig c = base;
    f(c);
    return c;
  };
  expect_decodes("{type: http_post, url: u}", base);
  // Null values for these optional fields decode to the defaults, although a null url is refused.
  expect_decodes("{url: u, on: , headers: , body_template: ~, retry: }", base);
  expect_decodes("{url: u, method: patch}", with([](auto& c) { c.method = "patch"; }));
  // Entries are kept verbatim: kind names are not checked or normalized, and the tag on `!t x` is
  // dropped, leaving "x".
  expect_decodes("{url: u, on: [ResponseReady, response_ready, NoSuchKind, !t x]}",
                 with([](auto& c) { c.on = {"ResponseReady", "response_ready", "NoSuchKind", "x"}; }));
  // Placeholders in the url stay unexpanded at this stage.
  expect_decodes("{url: 'https://h/{{ event.stream_id }}', headers: {X-N: '5', Authorization: 'Bearer t'}, body_template: b}",
                 with([](auto& c) {
                   c.url = "https://h/{{ event.stream_id }}";
                   c.headers = {{"X-N", "5"}, {"Authorization", "Bearer t"}};
                   c.body_template = "b";
                 }));
  expect_decodes("{url: u, retry: {attempts: 5}}", with([](auto& c) { c.retry.attempts = 5; }));
  // An explicit null list decodes to an empty list rather than to the default {1, 5, 30}.
  expect_decodes("{url: u, retry: {backoff_secs: }}", with([](auto& c) { c.retry.backoff_secs = {}; }));
  // Zero attempts and the u64 maximum are accepted, and the unknown `other` key inside retry is
  // ignored.
  expect_decodes("{url: u, retry: {attempts: 0, backoff_secs: [0, 18446744073709551615], other: x}}", with([](auto& c) {
                   c.retry.attempts = 0;
                   c.retry.backoff_secs = {0, 18446744073709551615u};
                 }));
  // 4294967295 is the u32 maximum, and the tags on the map and on the element do not change the
  // values.
  expect_decodes("{url: u, retry: !r {attempts: 4294967295, backoff_secs: [!n 2]}}", with([](auto& c) {
                   c.retry.attempts = 4294967295u;
                   c.retry.backoff_secs = {2};
                 }));
}

// The range is enforced at both ends: -1 and 4294967296, one past the u32 maximum, are refused. A
// tagged repeat of a key still counts as a duplicate.
TEST(HttpPostConfig, Refuses) {
  const struct {
    const char* yaml;
    const char* error;
  } rows[] = {
      {"{type: http_post}", "missing field `url`"},
      {"{url: ~}", "invalid type: unit value, expected a string"},
      {"{url: u, method: ~}", "invalid type: unit value, expected a string"},
      {"{url: u, on: ResponseReady}", "invalid type: string \"ResponseReady\", expected a sequence"},
      {"{url: u, on: [a, 5]}", "invalid type: integer `5`, expected a string"},
      {"{url: u, on: {a: b}}", "invalid type: map, expected a sequence"},
      {"{url: u, headers: [a]}", "invalid type: sequence, expected a map"},
      {"{url: u, headers: {5: x}}", "invalid type: integer `5`, expected a string"},
      // Header values may be credentials: only the kind is named.
      {"{url: u, headers: {X-N: 5}}", "invalid type: integer, expected a string"},
      {"{url: u, headers: {X-Key: 123456789}}", "invalid type: integer, expected a string"},
      {"{url: u, headers: {X-N: true}}", "invalid type: boolean, expected a string"},
      {"{url: u, headers: {X-N: ~}}", "invalid type: unit value, expected a string"},
      {"{url: u, body_template: [b]}", "invalid type: sequence, expected a string"},
      {"{url: u, retry: 3}", "invalid type: integer `3`, expected struct RetryConfig"},
      {"{url: u, retry: {attempts: -1}}", "invalid value: integer `-1`, expected u32"},
      {"{url: u, retry: {attempts: 4294967296}}", "invalid value: integer `4294967296`, expected u32"},
      {"{url: u, retry: {attempts: 99999999999999999999}}", "invalid value: integer `99999999999999999999`, expected u32"},
      {"{url: u, retry: {attempts: 2.5}}", "invalid type: floating point `2.5`, expected u32"},
      {"{url: u, retry: {attempts: '3'}}", "invalid type: string \"3\", expected u32"},
      {"{url: u, retry: {attempts: ~}}", "invalid type: unit value, expected u32"},
      {"{url: u, retry: {backoff_secs: [1, -5]}}", "invalid value: integer `-5`, expected u64"},
      {"{url: u, retry: {backoff_secs: [1.5]}}", "invalid type: floating point `1.5`, expected u64"},
      {"{url: u, retry: {backoff_secs: ['1']}}", "invalid type: string \"1\", expected u64"},
      {"{url: u, retry: {backoff_secs: 5}}", "invalid type: integer `5`, expected a sequence"},
      {"{url: u, retry: {5: x}}", "invalid type: integer `5`, expected field identifier"},
      {"{url: u, retry: {attempts: 1, !t attempts: 2}}", "duplicate field `attempts`"},
  };
  // Each row is decoded on its own, and a failure prints the YAML that caused it.
  for (const auto& r : rows) EXPECT_EQ(error_of<HttpPostConfig>(r.yaml), r.error) << r.yaml;
}

// Every stdin field is optional, so an empty type-only map decodes.
TEST(StdioConfig, Stdin) {
  expect_decodes("{type: stdin}", StdinConfig{});
  EXPECT_EQ(StdinConfig{}.pipeline_input, "message");
  // Null leaves these optional strings at their defaults, but the first refusal row shows
  // pipeline_input refuses null.
  expect_decodes("{stream_id: , pipeline: ~, name: ~}", StdinConfig{});
  // C++20 designated initializers must follow declaration order, so this listing also reflects the
  // field order.
  expect_decodes("{stream_id: s, pipeline: p, pipeline_input: q, name: n}",
                 StdinConfig{.name = "n", .stream_id = "s", .pipeline = "p", .pipeline_input = "q"});
  // Unlike header values, these messages quote a rejected boolean or integer.
  const struct {
    const char* yaml;
    const char* error;
  } rows[] = {
      {"{pipeline_input: }", "invalid type: unit value, expected a string"},
      {"{pipeline_input: 5}", "invalid type: integer `5`, expected a string"},
      {"{stream_id: [s]}", "invalid type: sequence, expected a string"},
      {"{pipeline: false}", "invalid type: boolean `false`, expected a string"},
      {"{pipeline: p, !t pipeline: q}", "duplicate field `pipeline`"},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of<StdinConfig>(r.yaml), r.error) << r.yaml;
}

// template is required and newline defaults to true.
TEST(StdioConfig, Stdout) {
  expect_decodes("{type: stdout, template: t}", StdoutConfig{.template_ = "t"});
  EXPECT_TRUE(StdoutConfig{}.newline);
  // An empty template string equals the default, so it counts as set and not as missing.
  expect_decodes("{template: '', on: }", StdoutConfig{});
  expect_decodes("{template: t, on: [PipelineCompleted, !k pipeline_failed], newline: false}",
                 StdoutConfig{.on = {"PipelineCompleted", "pipeline_failed"}, .template_ = "t", .newline = false});
  // newline accepts only YAML booleans: a quoted 'false', 1 and yes are all refused.
  const struct {
    const char* yaml;
    const char* error;
  } rows[] = {
      {"{type: stdout}", "missing field `template`"},
      {"{template: ~}", "invalid type: unit value, expected a string"},
      {"{template: t, on: PipelineCompleted}", "invalid type: string \"PipelineCompleted\", expected a sequence"},
      {"{template: t, on: [a, 1]}", "invalid type: integer `1`, expected a string"},
      {"{template: t, newline: 'false'}", "invalid type: string \"false\", expected a boolean"},
      {"{template: t, newline: ~}", "invalid type: unit value, expected a boolean"},
      {"{template: t, newline: 1}", "invalid type: integer `1`, expected a boolean"},
      {"{template: t, newline: yes}", "invalid type: string \"yes\", expected a boolean"},
      {"{template: t, !t on: [a], on: [b]}", "duplicate field `on`"},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of<StdoutConfig>(r.yaml), r.error) << r.yaml;
}

// path and template are both required, and a relative path is kept as given.
TEST(FileAppendConfig, Decodes) {
  expect_decodes("{type: file_append, path: out/log.txt, template: t}", FileAppendConfig{.path = "out/log.txt", .template_ = "t"});
  // name is optional, while an empty template string still counts as present.
  expect_decodes("{path: p, template: '', on: , name: ~}", FileAppendConfig{.path = "p"});
  expect_decodes("{path: !p /abs, template: !t t, on: [ResponseReady, response_ready], newline: !b false}",
                 FileAppendConfig{.path = "/abs", .on = {"ResponseReady", "response_ready"}, .template_ = "t", .newline = false});
  // A missing path is reported before a missing template, and a wrong path type names "path
  // string".
  const struct {
    const char* yaml;
    const char* error;
  } rows[] = {
      {"{type: file_append}", "missing field `path`"},
      {"{path: p}", "missing field `template`"},
      {"{path: 5, template: t}", "invalid type: integer `5`, expected path string"},
      {"{path: ~, template: t}", "invalid type: unit value, expected path string"},
      {"{path: p, template: t, on: ResponseReady}", "invalid type: string \"ResponseReady\", expected a sequence"},
      {"{path: p, template: t, on: [ResponseReady, 5]}", "invalid type: integer `5`, expected a string"},
      {"{path: p, template: t, newline: 'false'}", "invalid type: string \"false\", expected a boolean"},
      {"{path: p, template: 5}", "invalid type: integer `5`, expected a string"},
      {"{path: p, !t path: q, template: t}", "duplicate field `path`"},
  };
  // Each refusal is checked separately against its exact message.
  for (const auto& r : rows) EXPECT_EQ(error_of<FileAppendConfig>(r.yaml), r.error) << r.yaml;
}

}  // namespace
}  // namespace kelo::connectors
