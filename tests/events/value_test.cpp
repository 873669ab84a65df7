// Kinds as in-memory JSON values, and intentions as text.
#include <gtest/gtest.h>

#include "events/intention.hpp"
#include "events/value_fields.hpp"
#include "fixtures.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"

namespace kelo::events {
namespace {

// Collects an object value's member names in the order the object iterates them, so comparing
// against alphabetical lists checks that values keep keys sorted; `v` must be an object because
// the result of `as_object` is dereferenced unchecked.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : *v.as_object()) out.push_back(k);
  return out;
}

// Each kind must produce a two-member object whose "type" is the kind's name, and must equal its
// own text form parsed back.
TEST(KindValue, EveryKindHoldsItsTextFormWithKeysSorted) {
  // The value written compactly equals the text form re-read as a value (which sorts keys):
  // same keys, same values, same number classes.
  for (const auto& c : testing::all_kind_cases()) {
    SCOPED_TRACE(std::string(c.kind.name()));
    json::Value v = c.kind.to_value();
    // Compared in order: "data" comes before "type" only because keys are sorted, whatever order
    // the text form writes them in.
    EXPECT_EQ(keys(v), (std::vector<std::string>{"data", "type"}));
    EXPECT_EQ(*v.find("type"), json::Value(c.kind.name()));
    auto reparsed = json::parse(c.kind.to_json());
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(v, *reparsed);
  }
}

TEST(KindValue, KeyOrderNullsAndNumberClasses) {
  // The data keys are checked as an ordered list, so this fails if fields come out in declaration
  // order rather than sorted.
  json::Value tcc = EventKind(ToolCallCompleted{"c", "r", "p", true, 5, false}).to_value();
  EXPECT_EQ(keys(*tcc.find("data")),
            (std::vector<std::string>{"call_id", "duration_ms", "is_error", "replayed", "result", "result_preview"}));

  // Absent optional fields are written as explicit nulls rather than being left out, and nested
  // objects such as "usage" are sorted too.
  json::Value llm = EventKind(LlmCallCompleted{std::nullopt, false, llm::TokenUsage{1, 2, 3, 4}, std::nullopt}).to_value();
  const json::Value& data = *llm.find("data");
  EXPECT_TRUE(data.find("response_message")->is_null());
  EXPECT_TRUE(data.find("content_preview")->is_null());
  EXPECT_EQ(keys(*data.find("usage")),
            (std::vector<std::string>{"cache_creation_tokens", "cached_input_tokens", "input_tokens", "output_tokens"}));

  // Number class follows the sign: -5 is held as a signed i64, while 5 equals an unsigned u64
  // value; the sequence range pair becomes a two-element array.
  json::Value neg = EventKind(ContextCompacted{{3, 9}, "s", -5}).to_value();
  EXPECT_TRUE(neg.find("data")->find("bytes_saved")->is_i64());
  json::Value pos = EventKind(ContextCompacted{{3, 9}, "s", 5}).to_value();
  EXPECT_EQ(*pos.find("data")->find("bytes_saved"), json::Value(std::uint64_t{5}));
  EXPECT_EQ(json::to_compact(*pos.find("data")->find("replaces_seq_range")), "[3,9]");

  json::Value out = EventKind(OutboundDispatched{"a", "b", 200, "c"}).to_value();
  EXPECT_EQ(keys(*out.find("data")), (std::vector<std::string>{"sink", "sink_type", "status", "triggered_by"}));

  // A variant with no payload is written as an object holding only its "form" name.
  json::Value step = EventKind(OutputResolved{"c", OutputResolutionVia::step()}).to_value();
  EXPECT_EQ(json::to_compact(*step.find("data")->find("via")), R"({"form":"step"})");
  // Tool arguments stay a JSON string and are not parsed into a nested object.
  json::Value args = EventKind(ToolCallRequested{"t", R"({"a":1})", "c"}).to_value();
  EXPECT_TRUE(args.find("data")->find("arguments")->is_string());

  // Inputs are given as zeta then alpha but come out alpha then zeta, and the outer keys are
  // sorted the same way.
  json::Value pr = EventKind(PipelineRequested{"p", {{"zeta", "1"}, {"alpha", "2"}}}).to_value();
  EXPECT_EQ(json::to_compact(*pr.find("data")), R"({"inputs":{"alpha":"2","zeta":"1"},"pipeline":"p"})");
}

// Writing "k" twice keeps only "second"; an empty optional int writes null; UINT64_MAX keeps all
// its digits, so the u64 path does not narrow.
TEST(ValueFields, TypedInsertsReplaceAndKeepClasses) {
  json::Value::Object o;
  value_map_str_field(o, "k", "first");
  value_map_str_field(o, "k", "second");
  value_map_u32_field(o, "n", 7);
  value_map_u64_field(o, "big", UINT64_MAX);
  value_map_int_field(o, "neg", -3);
  value_map_int_field(o, "pos", 3);
  value_map_int_field(o, "none", std::nullopt);
  value_map_seq_field(o, "list", {"a", "b"});
  EXPECT_EQ(json::to_compact(json::Value(o)),
            R"({"big":18446744073709551615,"k":"second","list":["a","b"],"n":7,"neg":-3,"none":null,"pos":3})");
  // A non-negative value passed through the int helper is stored in the unsigned class, the same
  // rule as bytes_saved above.
  EXPECT_TRUE(o["pos"].is_u64());
}

TEST(IntentionText, EveryKindIsWrittenWithItsFieldsInOrder) {
  const std::pair<Intention, const char*> cases[] = {
      {{Intention::ExecuteShellCommand{"ls -l", std::nullopt}},
       R"({"type":"ExecuteShellCommand","data":{"command":"ls -l","timeout_secs":null}})"},
      {{Intention::ExecuteShellCommand{"ls", 0}}, R"({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":0}})"},
      {{Intention::WriteFile{"a.txt", "x\ny \"q\" \\ \x01 é"}},
       "{\"type\":\"WriteFile\",\"data\":{\"path\":\"a.txt\",\"content\":\"x\\ny \\\"q\\\" \\\\ \\u0001 é\"}}"},
      {{Intention::WriteFile{"a.txt", ""}}, R"({"type":"WriteFile","data":{"path":"a.txt","content":""}})"},
      {{Intention::ReadFile{"/etc/hosts"}}, R"({"type":"ReadFile","data":{"path":"/etc/hosts"}})"},
      {{Intention::WebSearch{"q"}}, R"({"type":"WebSearch","data":{"query":"q"}})"},
      {{Intention::WebScrape{"https://x"}}, R"({"type":"WebScrape","data":{"url":"https://x"}})"},
      {{Intention::WriteMemory{"k", "v"}}, R"({"type":"WriteMemory","data":{"key":"k","content":"v"}})"},
      {{Intention::SpawnSubAgent{"helper", "task"}}, R"({"type":"SpawnSubAgent","data":{"name":"helper","task":"task"}})"},
      {{Intention::CallCustomTool{"t", "{}"}}, R"({"type":"CallCustomTool","data":{"tool_name":"t","arguments":"{}"}})"},
  };
  for (const auto& [intention, text] : cases) EXPECT_EQ(intention.to_json(), text);
  const char* tags[] = {"execute_shell_command", "write_file", "read_file",       "web_search",
                        "web_scrape",            "write_memory", "spawn_sub_agent", "call_custom_tool"};
  const Intention one_of_each[] = {{Intention::ExecuteShellCommand{}}, {Intention::WriteFile{}}, {Intention::ReadFile{}},
                                   {Intention::WebSearch{}},           {Intention::WebScrape{}}, {Intention::WriteMemory{}},
                                   {Intention::SpawnSubAgent{}},       {Intention::CallCustomTool{}}};
  // Tags are the snake_case forms of the variant names; the bound 8 matches the length of both
  // arrays.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(one_of_each[i].tag(), tags[i]);
}

}  // namespace
}  // namespace kelo::events
