/*
 * Tests decoding of the file_read, http_poll and http_inbound entries. Each decoder is checked for
 * its defaults, for accepted YAML compared whole against a config built in code, and for the exact
 * error text of refused YAML. Poll filter rules get tests of their own, since a rule is an
 * untagged choice between one_of and equals. Their numbers must also be classed exactly as the
 * JSON reader classes the same text in a polled body.
 */
#include "connectors/config/file_read_config.hpp"
#include "connectors/config/http_inbound_config.hpp"
#include "connectors/config/http_poll_config.hpp"
#include "fixture.hpp"
#include "platform/json/reader.hpp"

namespace kelo::connectors {
namespace {

using testing::error_of;
using testing::parse_yaml;

// Decodes yaml with T's decoder and expects the result to equal want. Because the assertion sits
// in this helper, a decode failure ends only this call, with the error printed, and the calling
// test goes on.
template <class T>
void expect_decodes(const std::string& yaml, const T& want) {
  auto got = T::deserialize(parse_yaml(yaml));
  ASSERT_TRUE(got) << yaml << ": " << got.error().message();
  EXPECT_EQ(*got, want) << yaml;
}

// file_read needs only a path. Its mode is a YAML tag or a plain name, never a general scalar.
TEST(FileReadConfig, Decodes) {
  expect_decodes("{type: file_read, path: in.txt}", FileReadConfig{.path = "in.txt"});
  // Defaults: pipeline_input is "message" and mode is Lines.
  EXPECT_EQ(FileReadConfig{}.pipeline_input, "message");
  EXPECT_EQ(FileReadConfig{}.mode, FileReadMode::Lines);
  // An empty stream_id and a null pipeline leave both unset, so the result equals a config holding
  // only the path.
  expect_decodes("{path: p, stream_id: , pipeline: ~, interval_secs: 5}", FileReadConfig{.path = "p"});
  expect_decodes("{path: p, mode: whole, stream_id: s, pipeline: q, pipeline_input: x}",
                 FileReadConfig{.path = "p", .mode = FileReadMode::Whole, .stream_id = "s", .pipeline = "q", .pipeline_input = "x"});
  // On `mode` a tag names the value.
  expect_decodes("{mode: !whole , path: p}", FileReadConfig{.path = "p", .mode = FileReadMode::Whole});
  // A tag with an empty or null value selects that variant; here !lines gives the default mode.
  expect_decodes("{path: p, mode: !lines ~}", FileReadConfig{.path = "p"});
  // Mode names match case-sensitively. A plain string is taken as a variant name, while integers,
  // null and sequences are refused with a request for a tag. A tagged variant must carry no value.
  const struct {
    const char* yaml;
    const char* error;
  } rows[] = {
      {"{type: file_read}", "missing field `path`"},
      {"{path: 5}", "invalid type: integer `5`, expected path string"},
      {"{path: p, mode: Whole}", "unknown variant `Whole`, expected `lines` or `whole`"},
      {"{path: p, mode: WHOLE}", "unknown variant `WHOLE`, expected `lines` or `whole`"},
      {"{mode: !all , path: p}", "unknown variant `all`, expected `lines` or `whole`"},
      {"{path: p, mode: !whole x}", "invalid type: string \"x\", expected unit variant"},
      {"{path: p, mode: 5}", "invalid type: integer `5`, expected a YAML tag starting with '!'"},
      {"{path: p, mode: ~}", "invalid type: unit value, expected a YAML tag starting with '!'"},
      {"{path: p, mode: [whole]}", "invalid type: sequence, expected a YAML tag starting with '!'"},
      {"{path: p, pipeline_input: }", "invalid type: unit value, expected a string"},
      {"{path: p, stream_id: 5}", "invalid type: integer `5`, expected a string"},
      {"{path: p, mode: lines, !t mode: whole}", "duplicate field `mode`"},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of<FileReadConfig>(r.yaml), r.error) << r.yaml;
}

// The required poll keys as flow-mapping members, shared by the poll tests. poll_base builds the
// config they should decode to.
const std::string kPollBase = "url: 'https://api/items', extract: {items: '$.items[*]', stream_id: '$.id', content: '$.text'}";

HttpPollConfig poll_base() {
  return HttpPollConfig{.url = "https://api/items", .extract = {.items = "$.items[*]", .stream_id = "$.id", .content = "$.text"}};
}

TEST(HttpPollConfig, Decodes) {
  // Defaults: method GET, a five-second interval, and pipeline_input "message".
  const HttpPollConfig base = poll_base();
  EXPECT_EQ(base.method, "GET");
  EXPECT_EQ(base.interval_secs, 5u);
  EXPECT_EQ(base.pipeline_input, "message");
  // Copies base and applies one change, so each expectation differs from base only in what it
  // sets.
  auto with = [&](auto f) {
    HttpPollConfig c = base;
    f(c);
    return c;
  };
  expect_decodes("{type: http_poll, " + kPollBase + "}", base);
  // Empty headers, cursor and filter, and a null pipeline, all leave those fields unset.
  expect_decodes("{" + kPollBase + ", headers: , cursor: , filter: , pipeline: ~}", base);
  // The method is kept as written (lowercase "post"), and a zero interval is accepted.
  expect_decodes("{" + kPollBase + ", method: post, interval_secs: 0, pipeline: p, pipeline_input: q}", with([](auto& c) {
                   c.method = "post";
                   c.interval_secs = 0;
                   c.pipeline = "p";
                   c.pipeline_input = "q";
                 }));
  // The largest u64 is accepted; one more is refused in the Refuses test.
  expect_decodes("{" + kPollBase + ", interval_secs: 18446744073709551615, headers: {Authorization: 'Bearer x'}}",
                 with([](auto& c) {
                   c.interval_secs = 18446744073709551615u;
                   c.headers = {{"Authorization", "Bearer x"}};
                 }));
  // Tags on extract and on its items value are dropped, the unknown key `other` is ignored, and
  // the optional user path is kept.
  expect_decodes("{url: u, extract: !x {items: !t i, stream_id: s, content: c, user: '$.u', other: 1}}", [] {
    HttpPollConfig c;
    c.url = "u";
    c.extract = {.items = "i", .stream_id = "s", .content = "c", .user = "$.u"};
    return c;
  }());
  // An unknown cursor key is ignored, and plus_one and persist keep their defaults (false and
  // true).
  expect_decodes("{" + kPollBase + ", cursor: {param: since, from_item: '$.id', whole: x}}",
                 with([](auto& c) { c.cursor = CursorConfig{.param = "since", .from_item = "$.id"}; }));
  expect_decodes("{" + kPollBase + ", cursor: {param: since, from_item: f, plus_one: true, persist: false}}",
                 with([](auto& c) { c.cursor = CursorConfig{.param = "since", .from_item = "f", .plus_one = true, .persist = false}; }));
  EXPECT_TRUE(CursorConfig{}.persist);
  EXPECT_FALSE(CursorConfig{}.plus_one);
}

// The interval must be an integer within u64, and other forms are invalid types. Header values,
// like credentials, are described by kind only, without the value. Nested records name themselves
// in type errors.
TEST(HttpPollConfig, Refuses) {
  const struct {
    std::string yaml;
    const char* error;
  } rows[] = {
      {"{type: http_poll}", "missing field `url`"},
      {"{url: u}", "missing field `extract`"},
      {"{" + kPollBase + ", method: ~}", "invalid type: unit value, expected a string"},
      {"{" + kPollBase + ", pipeline_input: ~}", "invalid type: unit value, expected a string"},
      {"{url: 5, extract: {}}", "invalid type: integer `5`, expected a string"},
      {"{" + kPollBase + ", interval_secs: -1}", "invalid value: integer `-1`, expected u64"},
      {"{" + kPollBase + ", interval_secs: 1.5}", "invalid type: floating point `1.5`, expected u64"},
      {"{" + kPollBase + ", interval_secs: '5'}", "invalid type: string \"5\", expected u64"},
      {"{" + kPollBase + ", interval_secs: 18446744073709551616}", "invalid value: integer `18446744073709551616`, expected u64"},
      {"{" + kPollBase + ", headers: {X-Page: 5}}", "invalid type: integer, expected a string"},
      {"{" + kPollBase + ", headers: [a]}", "invalid type: sequence, expected a map"},
      {"{url: u, extract: [a]}", "invalid type: sequence, expected struct PollExtract"},
      {"{url: u, extract: {items: 5, stream_id: s, content: c}}", "invalid type: integer `5`, expected a string"},
      {"{url: u, extract: {items: i, stream_id: s, content: c, user: [u]}}", "invalid type: sequence, expected a string"},
      {"{url: u, extract: {1: i}}", "invalid type: integer `1`, expected field identifier"},
      {"{" + kPollBase + ", cursor: since}", "invalid type: string \"since\", expected struct CursorConfig"},
      {"{" + kPollBase + ", cursor: {param: p, from_item: f, persist: 'false'}}", "invalid type: string \"false\", expected a boolean"},
      {"{" + kPollBase + ", cursor: {param: p, from_item: f, plus_one: 'true'}}", "invalid type: string \"true\", expected a boolean"},
      {"{" + kPollBase + ", cursor: {param: p, from_item: f, plus_one: ~}}", "invalid type: unit value, expected a boolean"},
      {"{" + kPollBase + ", cursor: {param: 5, from_item: f}}", "invalid type: integer `5`, expected a string"},
      {"{" + kPollBase + ", cursor: {param: p, !t param: q, from_item: f}}", "duplicate field `param`"},
      {"{" + kPollBase + ", filter: [a]}", "invalid type: sequence, expected a map"},
      {"{" + kPollBase + ", filter: {5: {equals: 1}}}", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of<HttpPollConfig>(r.yaml), r.error) << r.yaml;
}

// A rule is tried as OneOf first and then as Equals. When neither fits, the error is the single
// untagged-enum text rather than the inner reason.
TEST(HttpPollConfig, FilterRules) {
  using OneOf = FilterRule::OneOf;
  using Equals = FilterRule::Equals;
  // The one message expected for every refused rule below.
  const char* no_match = "data did not match any variant of untagged enum FilterRule";
  const struct {
    const char* rule;
    std::optional<FilterRule> want;  // none: refused with the untagged text
  } rows[] = {
      // OneOf first; an `equals` beside a valid list is ignored.
      {"{one_of: [1, '1'], equals: 2}", FilterRule{OneOf{{json::Value(1u), json::Value("1")}}}},
      {"{one_of: [], other: x}", FilterRule{OneOf{}}},
      // A `one_of` that is not a list falls through to Equals.
      {"{one_of: text, equals: 2}", FilterRule{Equals{json::Value(2u)}}},
      {"{one_of: ~, equals: x}", FilterRule{Equals{json::Value("x")}}},
      {"{equals: }", FilterRule{Equals{json::Value()}}},
      {"{equals: '5'}", FilterRule{Equals{json::Value("5")}}},
      {"!r {equals: !v {a: [true, ~]}}", FilterRule{Equals{json::Value(json::Object{{"a", json::Value(json::Array{json::Value(true), json::Value()})}})}}},
      {"{}", std::nullopt},
      {"text", std::nullopt},
      {"~", std::nullopt},
      {"[1]", std::nullopt},
      {"{one_of: text}", std::nullopt},
      {"{one_of: [1], !t one_of: [2]}", std::nullopt},
      {"{equals: .inf}", std::nullopt},  // no JSON form
      {"{one_of: [.nan]}", std::nullopt},
      {"{equals: {1: a}}", std::nullopt},
  };
  for (const auto& r : rows) {
    // Each rule is placed under the key '$.kind' in a poll's filter.
    const std::string yaml = "{" + kPollBase + ", filter: {'$.kind': " + r.rule + "}}";
    auto got = HttpPollConfig::deserialize(parse_yaml(yaml));
    if (!r.want) {
      ASSERT_FALSE(got) << yaml;
      EXPECT_EQ(got.error().message(), no_match) << yaml;
      continue;
    }
    ASSERT_TRUE(got) << yaml << ": " << got.error().message();
    // The decoded filter must hold exactly one entry, under the same key.
    EXPECT_EQ(got->filter, (std::map<std::string, FilterRule>{{"$.kind", *r.want}})) << yaml;
  }
  // Several filter keys are kept side by side, each with its own kind of rule.
  auto two = HttpPollConfig::deserialize(parse_yaml("{" + kPollBase + ", filter: {'$.a': {equals: 1}, '$.b': {one_of: [x]}}}"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->filter.size(), 2u);
}

TEST(HttpPollConfig, FilterNumbersClassedAsJsonReads) {
  // A rule's value must equal, class included, what the JSON reader makes of the same number in a
  // polled body, or `equals: 5` never matches.
  auto rule_value = [](const std::string& yaml) -> json::Value {
    // Decodes the number as the equals value of a filter under key "k" and returns it. A failure
    // returns a string marker that cannot equal any number.
    auto got = HttpPollConfig::deserialize(parse_yaml("{" + kPollBase + ", filter: {k: {equals: " + yaml + "}}}"));
    EXPECT_TRUE(got) << yaml << ": " << (got ? "" : got.error().message());
    return got ? std::get<FilterRule::Equals>(got->filter.at("k").rule).equals : json::Value("<failed>");
  };
  // The list covers zero and negative zero, exponents, both ends of the signed 64-bit range and
  // one below it, the u64 maximum and one above it, and a far larger integer. Each must match
  // json::parse's result in both value and type.
  for (const char* number : {"5", "0", "-5", "-0", "-0.0", "5.0", "1e3", "-1.5e-3", "9223372036854775807",
                             "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
                             "18446744073709551616", "123456789012345678901234567890"}) {
    auto want = json::parse(number);
    ASSERT_TRUE(want) << number;
    json::Value got = rule_value(number);
    EXPECT_EQ(got, *want) << number;
    EXPECT_EQ(got.type(), want->type()) << number;
  }
  // Forms only YAML has.
  const struct {
    // These YAML-only forms are checked against fixed values: an explicit + and hex give unsigned
    // integers, a negative hex gives a signed one, !!float gives a double, a quoted number stays a
    // string, and True is a boolean.
    const char* yaml;
    json::Value want;
  } rows[] = {
      {"+5", json::Value(std::uint64_t{5})},
      {"0x10", json::Value(std::uint64_t{16})},
      {"-0x10", json::Value(std::int64_t{-16})},
      {"'5'", json::Value("5")},
      {"!!float 5", json::Value(5.0)},
      {"True", json::Value(true)},
  };
  for (const auto& r : rows) {
    json::Value got = rule_value(r.yaml);
    EXPECT_EQ(got, r.want) << r.yaml;
    EXPECT_EQ(got.type(), r.want.type()) << r.yaml;
  }
}

// The required inbound keys as flow-mapping members. inbound_base builds the config they should
// decode to.
const std::string kInboundBase = "port: 8080, extract: {stream_id: '$.chat', content: '$.text'}";

HttpInboundConfig inbound_base() {
  return HttpInboundConfig{.port = 8080, .extract = {.stream_id = "$.chat", .content = "$.text"}};
}

TEST(HttpInboundConfig, Decodes) {
  const HttpInboundConfig base = inbound_base();
  EXPECT_EQ(base.host, "127.0.0.1");
  EXPECT_EQ(base.path, "/");
  EXPECT_EQ(base.pipeline_input, "message");
  EXPECT_TRUE(std::holds_alternative<AuthConfig::None>(base.auth.variant));
  auto with = [&](auto f) {
    HttpInboundConfig c = base;
    f(c);
    return c;
  };
  expect_decodes("{type: http_inbound, " + kInboundBase + "}", base);
  // Null pipeline and name and an unknown key all leave the config equal to base.
  expect_decodes("{" + kInboundBase + ", pipeline: ~, name: ~, unknown: 1}", base);
  expect_decodes("{" + kInboundBase + ", host: '::1', path: /hook, pipeline: p, pipeline_input: q}", with([](auto& c) {
                   c.host = "::1";
                   c.path = "/hook";
                   c.pipeline = "p";
                   c.pipeline_input = "q";
                 }));
  // Port 0 is accepted, a null correlation_id leaves it unset, and the unknown extract key x is
  // ignored.
  expect_decodes("{port: 0, extract: {stream_id: s, content: c, user: '$.u', correlation_id: ~, x: y}}", [] {
    HttpInboundConfig c;
    c.extract = {.stream_id = "s", .content = "c", .user = "$.u"};
    return c;
  }());
  // 65535, the top of the u16 range, is accepted; 65536 is refused in the Refuses test.
  expect_decodes("{port: 65535, extract: {stream_id: s, content: c, correlation_id: '$.id'}}", [] {
    HttpInboundConfig c;
    c.port = 65535;
    c.extract = {.stream_id = "s", .content = "c", .correlation_id = "$.id"};
    return c;
  }());
  // The `type` key selects the auth variant. Keys of no use to that variant are ignored, even a
  // non-text key under none. Tags on the mapping, on type, and on the token key and value are
  // dropped. A null hmac prefix stays unset.
  const struct {
    const char* auth;
    AuthConfig want;
  } auths[] = {
      {"{type: none}", AuthConfig{AuthConfig::None{}}},
      {"{type: none, token: [anything], 5: x}", AuthConfig{AuthConfig::None{}}},
      {"{token: tok, type: bearer, extra: 1}", AuthConfig{AuthConfig::Bearer{config::Secret("tok")}}},
      {"!a {type: !t bearer, !k token: !v tok}", AuthConfig{AuthConfig::Bearer{config::Secret("tok")}}},
      {"{type: hmac, header: X-Sig, secret: s}", AuthConfig{AuthConfig::Hmac{"X-Sig", config::Secret("s"), std::nullopt}}},
      {"{type: hmac, header: X-Sig, secret: s, prefix: ~}", AuthConfig{AuthConfig::Hmac{"X-Sig", config::Secret("s"), std::nullopt}}},
      {"{type: hmac, header: X-Sig, secret: s, prefix: 'sha256='}",
       AuthConfig{AuthConfig::Hmac{"X-Sig", config::Secret("s"), "sha256="}}},
  };
  // Each auth case is appended to the base keys and compared against base with only auth replaced.
  for (const auto& a : auths) expect_decodes("{" + kInboundBase + ", auth: " + a.auth + "}", with([&](auto& c) { c.auth = a.want; }));
}

// The port must be an integer within u16. auth must be a mapping with a type that is matched
// case-sensitively, and each variant's required keys are checked after the type. Credentials are
// described by kind only, so no rejected token or secret appears in an error.
TEST(HttpInboundConfig, Refuses) {
  const struct {
    std::string yaml;
    const char* error;
  } rows[] = {
      {"{port: 65536, extract: {}}", "invalid value: integer `65536`, expected u16"},
      {"{port: -1, extract: {}}", "invalid value: integer `-1`, expected u16"},
      {"{port: '8080', extract: {}}", "invalid type: string \"8080\", expected u16"},
      {"{port: 80.5, extract: {}}", "invalid type: floating point `80.5`, expected u16"},
      {"{port: ~, extract: {}}", "invalid type: unit value, expected u16"},
      {"{" + kInboundBase + ", host: }", "invalid type: unit value, expected a string"},
      {"{" + kInboundBase + ", host: 127}", "invalid type: integer `127`, expected a string"},
      {"{" + kInboundBase + ", path: ~}", "invalid type: unit value, expected a string"},
      {"{" + kInboundBase + ", pipeline_input: ~}", "invalid type: unit value, expected a string"},
      {"{port: 1, extract: text}", "invalid type: string \"text\", expected struct ExtractConfig"},
      {"{port: 1, extract: {stream_id: s, content: 5}}", "invalid type: integer `5`, expected a string"},
      {"{port: 1, extract: {stream_id: s, content: c, correlation_id: 5}}", "invalid type: integer `5`, expected a string"},
      {"{" + kInboundBase + ", auth: }", "invalid type: unit value, expected internally tagged enum AuthConfig"},
      {"{" + kInboundBase + ", auth: bearer}", "invalid type: string \"bearer\", expected internally tagged enum AuthConfig"},
      {"{" + kInboundBase + ", auth: none}", "invalid type: string \"none\", expected internally tagged enum AuthConfig"},
      {"{" + kInboundBase + ", auth: [bearer]}", "invalid type: sequence, expected internally tagged enum AuthConfig"},
      {"{" + kInboundBase + ", auth: {token: t}}", "missing field `type`"},
      {"{" + kInboundBase + ", auth: {}}", "missing field `type`"},
      {"{" + kInboundBase + ", auth: {type: Bearer}}", "unknown variant `Bearer`, expected one of `none`, `bearer`, `hmac`"},
      {"{" + kInboundBase + ", auth: {type: 5}}", "invalid type: integer `5`, expected variant identifier"},
      {"{" + kInboundBase + ", auth: {type: ~}}", "invalid type: unit value, expected variant identifier"},
      {"{" + kInboundBase + ", auth: {type: bearer, !t type: hmac}}", "duplicate field `type`"},
      {"{" + kInboundBase + ", auth: {type: bearer}}", "missing field `token`"},
      {"{" + kInboundBase + ", auth: {type: hmac, secret: s}}", "missing field `header`"},
      {"{" + kInboundBase + ", auth: {type: hmac, header: h}}", "missing field `secret`"},
      {"{" + kInboundBase + ", auth: {type: hmac, header: 5, secret: s}}", "invalid type: integer `5`, expected a string"},
      {"{" + kInboundBase + ", auth: {type: hmac, header: h, secret: s, prefix: 5}}", "invalid type: integer `5`, expected a string"},
      {"{" + kInboundBase + ", auth: {type: bearer, token: t, !k token: u}}", "duplicate field `token`"},
      {"{" + kInboundBase + ", auth: {type: bearer, token: t, 5: x}}", "invalid type: integer `5`, expected field identifier"},
      // Credentials are described by their kind only.
      {"{" + kInboundBase + ", auth: {type: bearer, token: 123456789}}", "invalid type: integer, expected a string"},
      {"{" + kInboundBase + ", auth: {type: bearer, token: ~}}", "invalid type: unit value, expected a string"},
      {"{" + kInboundBase + ", auth: {type: hmac, header: h, secret: 0.5}}", "invalid type: floating point, expected a string"},
      {"{" + kInboundBase + ", auth: {type: hmac, header: h, secret: true}}", "invalid type: boolean, expected a string"},
      {"{" + kInboundBase + ", auth: {type: hmac, header: h, secret: [s3cr3t]}}", "invalid type: sequence, expected a string"},
      {"{" + kInboundBase + ", auth: {type: none}, !t auth: {type: none}}", "duplicate field `auth`"},
  };
  // Each row compares the exact error text of the inbound decoder.
  for (const auto& r : rows) EXPECT_EQ(error_of<HttpInboundConfig>(r.yaml), r.error) << r.yaml;
}

}  // namespace
}  // namespace kelo::connectors
