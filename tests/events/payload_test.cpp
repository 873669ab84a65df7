// Payload reading, run through both paths: tag first (read straight from the text) and payload
// first (buffered, decoded once the tag is known).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures.hpp"

namespace kelo::events {
namespace {

// Envelope with the tag before the payload, so the payload is decoded straight from the text and
// errors point inside it.
std::string tag_first(std::string_view kind, std::string_view data) {
  return "{\"type\":\"" + std::string(kind) + "\",\"data\":" + std::string(data) + "}";
}
// Envelope with the payload before the tag, so the payload must be held until the tag names its
// kind.
std::string data_first(std::string_view kind, std::string_view data) {
  return "{\"data\":" + std::string(data) + ",\"type\":\"" + std::string(kind) + "\"}";
}
// Error suffix for the single-line texts used here; columns are 1-based.
std::string at(std::size_t column) { return " at line 1 column " + std::to_string(column); }

// An accepted payload: the kind name, the payload text, and the value that both envelope orders
// must read to.
struct Accepted {
  std::string kind;
  std::string data;
  EventKind expected;
};

TEST(PayloadReading, AcceptedPayloadsReadTheSameOnBothPaths) {
  const Accepted cases[] = {
      {"ToolCallCompleted", R"({"call_id":"c","result_preview":"p","is_error":false,"duration_ms":1})",
       ToolCallCompleted{"c", "", "p", false, 1, false}},
      {"LlmCallCompleted", R"({"has_tool_calls":false})", LlmCallCompleted{}},
      {"LlmCallCompleted", R"({"has_tool_calls":true,"usage":{"output_tokens":2,"input_tokens":1}})",
       LlmCallCompleted{std::nullopt, true, llm::TokenUsage{1, 2, 0, 0}, std::nullopt}},
      {"LlmCallCompleted", R"({"has_tool_calls":true,"usage":[1,2,3]})",
       LlmCallCompleted{std::nullopt, true, llm::TokenUsage{1, 2, 3, 0}, std::nullopt}},
      {"LlmCallCompleted", R"({"usage":null,"response_message":null,"content_preview":null,"has_tool_calls":true})",
       LlmCallCompleted{std::nullopt, true, std::nullopt, std::nullopt}},
      {"ApprovalRequested", R"({"approval_id":"a","stream_id":"s","description":"d","channel":"c"})",
       ApprovalRequested{"a", "s", "d", std::nullopt, "c"}},
      {"AgentProcessingStarted", R"({"\u0063onversation_id":"c","Conversation_id":5,"type":1,"data":[]})",
       AgentProcessingStarted{"c"}},
      {"MemoryWritten", R"({"key":"k","value":"v","previous_value_seq":null})", MemoryWritten{"k", "v", std::nullopt}},
      {"PipelineCompleted", R"({"pipeline":"p","success":true})", PipelineCompleted{"p", true, std::nullopt, std::nullopt}},
      {"PipelineRequested", R"({"pipeline":"p","inputs":{"topic":"a","x":"1","topic":"b"}})",
       PipelineRequested{"p", {{"topic", "b"}, {"x", "1"}}}},
      {"ContextCompacted", R"({"replaces_seq_range":[9,3],"summary":"s","bytes_saved":9223372036854775807})",
       ContextCompacted{{9, 3}, "s", INT64_MAX}},
      {"ContextCompacted", R"({"replaces_seq_range":[0,0],"summary":"s","bytes_saved":-9223372036854775808})",
       ContextCompacted{{0, 0}, "s", INT64_MIN}},
      {"LlmCallStarted", R"({"iteration":18446744073709551615,"message_count":0,"approx_context_chars":1})",
       LlmCallStarted{UINT64_MAX, 0, 1}},
      {"ShellSessionStarted", R"({"stream_id":"s","pid":0,"shell_path":"/bin/sh"})", ShellSessionStarted{"s", 0, "/bin/sh"}},
      {"OutboundDispatched", R"({"sink":"a","sink_type":"b","status":0,"triggered_by":"c"})",
       OutboundDispatched{"a", "b", 0, "c"}},
      {"OutputResolved", R"({"via":{"skipped":["a"],"form":"any_of"},"chosen_step":"c"})",
       OutputResolved{"c", OutputResolutionVia::any_of({"a"})}},
      {"OutputResolved", R"({"chosen_step":"c","via":{"form":"step","skipped":["x"]}})",
       OutputResolved{"c", OutputResolutionVia::step()}},
      {"OutputResolved", R"({"chosen_step":"c","via":{"form":"any_of","skipped":[],"note":{"deep":[[1]]}}})",
       OutputResolved{"c", OutputResolutionVia::any_of({})}},
      {"OutputResolved", R"({"chosen_step":"c","via":["step"]})", OutputResolved{"c", OutputResolutionVia::step()}},
      {"OutputResolved", R"({"chosen_step":"c","via":["any_of",["a"]]})",
       OutputResolved{"c", OutputResolutionVia::any_of({"a"})}},
  };
  // A failing read prints both its text and its message, since the position in the message locates
  // the fault within that text.
  for (const auto& c : cases) {
    for (const std::string& text : {tag_first(c.kind, c.data), data_first(c.kind, c.data)}) {
      auto kind = EventKind::from_json(text);
      ASSERT_TRUE(kind) << text << "\n" << kind.error().message;
      EXPECT_EQ(*kind, c.expected) << text;
    }
  }
  // ResumeForked takes every UUID text form.
  for (const char* id : {"00000000-0000-4000-8000-0000000000ab", "00000000-0000-4000-8000-0000000000AB",
                         "{00000000-0000-4000-8000-0000000000ab}", "urn:uuid:00000000-0000-4000-8000-0000000000ab",
                         "000000000000400080000000000000ab"}) {
    std::string data = std::string(R"({"parent_stream_id":"p","parent_correlation_id":")") + id + R"(","fork_at_step":"f"})";
    // Hyphenated lower and upper case, braced, urn and 32-digit forms must all read to this one
    // value.
    ResumeForked expected{"p", testing::uuid_of("00000000-0000-4000-8000-0000000000ab"), "f"};
    for (const std::string& text : {tag_first("ResumeForked", data), data_first("ResumeForked", data)}) {
      auto kind = EventKind::from_json(text);
      ASSERT_TRUE(kind) << text << "\n" << kind.error().message;
      // Equality compares the parsed UUID, so all five text forms give one event.
      EXPECT_EQ(*kind, EventKind(expected));
    }
  }
}

// A rejected payload, and where each envelope order must report it.
struct Rejected {
  std::string kind;
  std::string data;
  std::string message;   // the same on both paths unless `buffered` says otherwise
  std::string point;     // the error points at the last byte of the last occurrence of this text in `data`
  std::optional<std::string> buffered = std::nullopt;  // the payload-first message where it differs
};

// Duplicates are reported at the repeated key's closing quote, and missing fields at the closing
// brace of the object that lacks them. A wrong scalar given directly as a member value is reported
// at that value's last byte. Integers one past a field's range, such as 4294967296 for u32 or
// 65536 for u16, are invalid values, while 18446744073709551616, past u64, is read as a floating
// point number.
TEST(PayloadReading, RejectedPayloadsFailWithTheirTextsOnBothPaths) {
  // The expected-type phrase for a payload of the wrong JSON type for AgentProcessingStarted.
  const std::string kAps = "struct variant EventKind::AgentProcessingStarted";
  // Where the paths differ: a null content fails on the text path with "expected value" at its
  // 'n', while the buffered value is typed as null. An over-long usage or range array fails on the
  // text path as trailing characters at the extra element, but fails when buffered as an invalid
  // length. Keys that differ from a field name only in case or by a trailing blank count as
  // unknown, so the field is reported missing.
  const Rejected cases[] = {
      // the payload's own form
      {"AgentProcessingStarted", "{}", "missing field `conversation_id`", "{}"},
      {"AgentProcessingStarted", "null", "invalid type: null, expected " + kAps, "null"},
      {"AgentProcessingStarted", "true", "invalid type: boolean `true`, expected " + kAps, "true"},
      {"AgentProcessingStarted", "-5", "invalid type: integer `-5`, expected " + kAps, "-5"},
      {"AgentProcessingStarted", "1.5", "invalid type: floating point `1.5`, expected " + kAps, "1.5"},
      {"AgentProcessingStarted", "\"c\\n\"", "invalid type: string \"c\\n\", expected " + kAps, "\"c\\n\""},
      {"AgentProcessingStarted", "[]", "invalid type: sequence, expected " + kAps, "[]"},
      {"AgentProcessingStarted", "[\"c\"]", "invalid type: sequence, expected " + kAps, "["},
      {"AgentProcessingStarted", "[ \"c\"]", "invalid type: sequence, expected " + kAps, "[ "},
      {"AgentProcessingStarted", R"({"Conversation_id":"c"})", "missing field `conversation_id`", "}"},
      {"AgentProcessingStarted", R"({"conversation_id ":"c"})", "missing field `conversation_id`", "}"},
      // repeats, missing fields and defaults
      {"ScheduledTaskTriggered", R"({"entry_id":"e","task":"t","task":5})", "duplicate field `task`", "\"task\""},
      {"ApprovalGranted", R"({"approval_id":"a","stream_id":"s","decided_by":"u","reason":null,"reason":"x"})",
       "duplicate field `reason`", "\"reason\""},
      {"MemoryWritten", R"({"key":"k","value":"v","previous_value_seq":null,"previous_value_seq":7})",
       "duplicate field `previous_value_seq`", "\"previous_value_seq\""},
      {"ToolCallCompleted", R"({"replayed":true})", "missing field `call_id`", "}"},
      {"ToolCallCompleted", R"({"call_id":"c","result":"r","is_error":false,"duration_ms":1})",
       "missing field `result_preview`", "}"},
      {"ToolCallCompleted", R"({"call_id":"c","result":null})", "invalid type: null, expected a string", "null"},
      {"ToolCallCompleted", R"({"call_id":"c","replayed":null})", "invalid type: null, expected a boolean", "null"},
      {"ToolCallCompleted", R"({"duration_ms":"5"})", "invalid type: string \"5\", expected u64", "\"5\""},
      {"ToolCallCompleted", R"({"duration_ms":1e3})", "invalid type: floating point `1000.0`, expected u64", "1e3"},
      {"LlmCallCompleted", R"({"usage":null,"content_preview":"p"})", "missing field `has_tool_calls`", "}"},
      {"AgentProcessingCompleted", R"({"success":1})", "invalid type: integer `1`, expected a boolean", "1"},
      {"StepSkipped", R"({"step_id":"s","reason":null})", "invalid type: null, expected a string", "null"},
      {"WorkflowCompleted", R"({"success":"true"})", "invalid type: string \"true\", expected a boolean", "\"true\""},
      {"UserMessageReceived", R"({"Content":{"User":"x"},"connector":"c"})", "missing field `content`", "}"},
      {"UserMessageReceived", R"({"content":null,"connector":"c"})", "expected value", "\"content\":n",
       "invalid type: null, expected string or map"},
      {"ToolCallRequested", R"({"arguments":{"a":1}})", "invalid type: map, expected a string", "\"arguments\":"},
      // unsigned counts
      {"LlmCallStarted", R"({"iteration":-1})", "invalid value: integer `-1`, expected usize", "-1"},
      {"LlmCallStarted", R"({"iteration":1.0})", "invalid type: floating point `1.0`, expected usize", "1.0"},
      {"LlmCallStarted", R"({"iteration":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected usize", "18446744073709551616"},
      {"LlmCallStarted", R"({"iteration":"3"})", "invalid type: string \"3\", expected usize", "\"3\""},
      {"WorkflowStarted", R"({"node_count":-1})", "invalid value: integer `-1`, expected usize", "-1"},
      {"McpServerConnected", R"({"tool_count":-1})", "invalid value: integer `-1`, expected usize", "-1"},
      {"MemoryDeleted", R"({"key":"k"})", "missing field `previous_value_seq`", "}"},
      {"MemoryDeleted", R"({})", "missing field `key`", "}"},
      {"MemoryDeleted", R"({"key":"k","previous_value_seq":null})", "invalid type: null, expected u64", "null"},
      {"ShellSessionStarted", R"({"pid":4294967296})", "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"ShellSessionStarted", R"({"pid":-1})", "invalid value: integer `-1`, expected u32", "-1"},
      {"OutboundDispatched", R"({"status":65536})", "invalid value: integer `65536`, expected u16", "65536"},
      {"OutboundDispatched", R"({"status":-1})", "invalid value: integer `-1`, expected u16", "-1"},
      {"OutboundDispatched", R"({"status":200.5})", "invalid type: floating point `200.5`, expected u16", "200.5"},
      {"OutboundDispatched", R"({"status":"200"})", "invalid type: string \"200\", expected u16", "\"200\""},
      {"OutboundDispatched", R"({"sink":"a","sink_type":"b","triggered_by":"c"})", "missing field `status`", "}"},
      {"ContextCompacted", R"({"bytes_saved":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"},
      {"ContextCompacted", R"({"bytes_saved":1.0})", "invalid type: floating point `1.0`, expected i64", "1.0"},
      {"ContextCompacted", R"({})", "missing field `replaces_seq_range`", "}"},
      // token counts
      {"LlmCallCompleted", R"({"usage":[1]})", "invalid length 1, expected struct TokenUsage with 4 elements", "]"},
      {"LlmCallCompleted", R"({"usage":[1,2,3,4,5]})", "trailing characters", "5",
       "invalid length 5, expected 4 elements in sequence"},
      {"LlmCallCompleted", R"({"usage":{"input_tokens":1,"output_tokens":2,"cached_input_tokens":null}})",
       "invalid type: null, expected u32", "null"},
      {"LlmCallCompleted", R"({"usage":{"input_tokens":4294967296}})",
       "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"LlmCallCompleted", R"({"usage":{"input_tokens":1}})", "missing field `output_tokens`", "1}"},
      {"LlmCallCompleted", R"({"usage":{"input_tokens":1,"input_tokens":1}})", "duplicate field `input_tokens`",
       "\"input_tokens\""},
      {"LlmCallCompleted", R"({"usage":"x"})", "invalid type: string \"x\", expected struct TokenUsage", "\"x\""},
      // sequence pair
      {"ContextCompacted", R"({"replaces_seq_range":[3]})", "invalid length 1, expected a tuple of size 2", "]"},
      {"ContextCompacted", R"({"replaces_seq_range":[]})", "invalid length 0, expected a tuple of size 2", "]"},
      {"ContextCompacted", R"({"replaces_seq_range":[1,2,3]})", "trailing characters", "3",
       "invalid length 3, expected 2 elements in sequence"},
      {"ContextCompacted", R"({"replaces_seq_range":[-1]})", "invalid value: integer `-1`, expected u64", "-1"},
      {"ContextCompacted", R"({"replaces_seq_range":"x"})", "invalid type: string \"x\", expected a tuple of size 2",
       "\"x\""},
      {"ContextCompacted", R"({"replaces_seq_range":null})", "invalid type: null, expected a tuple of size 2", "null"},
      // input map
      {"PipelineRequested", R"({"pipeline":"p","inputs":[]})", "invalid type: sequence, expected a map", ":"},
      {"PipelineRequested", R"({"pipeline":"p","inputs":null})", "invalid type: null, expected a map", "null"},
      {"PipelineRequested", R"({"pipeline":"p","inputs":{"a":"x","b":3}})", "invalid type: integer `3`, expected a string",
       "3"},
      {"PipelineRequested", R"({"pipeline":"p"})", "missing field `inputs`", "}"},
      // UUID text
      {"ResumeForked", R"({"parent_correlation_id":null})", "invalid type: null, expected a formatted UUID string", "null"},
      {"ResumeForked", R"({"parent_correlation_id":"1234"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4", "\"1234\""},
      {"ResumeForked", R"({"fork_at_step":"f"})", "missing field `parent_stream_id`", "}"},
      // output resolution
      {"OutputResolved", R"({"via":{"form":"step"}})", "missing field `chosen_step`", "}"},
      {"OutputResolved", R"({"via":{"form":"Step"}})", "unknown variant `Step`, expected `step` or `any_of`", "\"Step\""},
      {"OutputResolved", R"({"via":{"form":"any_of"}})", "missing field `skipped`", "\"any_of\"}"},
      {"OutputResolved", R"({"via":{}})", "missing field `form`", "{}"},
      {"OutputResolved", R"({"via":[]})", "missing field `form`", "[]"},
      {"OutputResolved", R"({"via":["any_of"]})",
       "invalid length 0, expected struct variant OutputResolutionVia::AnyOf with 1 element", "\"any_of\"]"},
      {"OutputResolved", R"({"via":["step",1]})", "invalid length 1, expected 0 elements in sequence", "1]"},
      {"OutputResolved", R"({"via":["any_of",[],2]})", "invalid length 2, expected 1 element in sequence", "2]"},
      {"OutputResolved", R"({"via":"step"})", "invalid type: string \"step\", expected internally tagged enum OutputResolutionVia",
       "\"step\""},
      {"OutputResolved", R"({"via":{"form":"step","form":"x"}})", "duplicate field `form`", "\"form\""},
      {"OutputResolved", R"({"via":{"form":2}})", "invalid type: integer `2`, expected variant identifier", "2",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"OutputResolved", R"({"via":{"form":null}})", "invalid type: null, expected variant identifier", "null"},
      {"OutputResolved", R"({"via":{"form":"any_of","skipped":"a"}})", "invalid type: string \"a\", expected a sequence",
       "\"a\"}"},
      {"OutputResolved", R"({"via":{"form":"any_of","skipped":[1]}})", "invalid type: integer `1`, expected a string",
       "]}"},
      {"OutputResolved", R"({"via":{"form":"any_of","skipped":[],"skipped":[]}})", "duplicate field `skipped`", "]}"},
  };
  for (const auto& c : cases) {
    std::string text = tag_first(c.kind, c.data);
    // 0-based offset of the payload's first byte, since only the closing brace follows it. For
    // AgentProcessingStarted, {} sits after a 40-byte prefix in a 43-byte text, so 43 - 2 - 1 =
    // 40.
    std::size_t prefix = text.size() - c.data.size() - 1;
    // 0-based offset of the point's last byte plus one, which is its 1-based column. In that
    // example 40 + 0 + 2 = 42, the column of the payload's closing brace.
    std::size_t point = prefix + c.data.rfind(c.point) + c.point.size();
    auto kind = EventKind::from_json(text);
    ASSERT_FALSE(kind) << text;
    // The message is the reader's text plus the position suffix, compared whole.
    EXPECT_EQ(kind.error().message, c.message + at(point)) << text;

    // Payload first: decoded after the tag, so the error points at the tag's closing quote.
    std::string buffered = data_first(c.kind, c.data);
    kind = EventKind::from_json(buffered);
    ASSERT_FALSE(kind) << buffered;
    // The text ends with the tag's closing quote and then }, so the quote is at 0-based offset
    // size - 2, which is column size - 1. The buffered message replaces the text-path one only
    // where a case gives it.
    EXPECT_EQ(kind.error().message, c.buffered.value_or(c.message) + at(buffered.size() - 1)) << buffered;
  }
}

TEST(PayloadReading, SpecifiedDifferencesBetweenThePaths) {
  // The form as a number is accepted only from a buffered value.
  auto text = EventKind::from_json(tag_first("OutputResolved", R"({"chosen_step":"c","via":{"form":1,"skipped":[]}})"));
  ASSERT_FALSE(text);
  // Column 66 is the digit 1 itself, because the text path takes the form only as a name.
  EXPECT_EQ(text.error().message, "invalid type: integer `1`, expected variant identifier at line 1 column 66");
  auto buffered = EventKind::from_json(data_first("OutputResolved", R"({"chosen_step":"c","via":{"form":1,"skipped":[]}})"));
  ASSERT_TRUE(buffered) << buffered.error().message;
  // When buffered, the form number 1 selects any_of.
  EXPECT_EQ(*buffered, EventKind(OutputResolved{"c", OutputResolutionVia::any_of({})}));
  // A via array holding only a variant number is also accepted when buffered.
  buffered = EventKind::from_json(data_first("OutputResolved", R"({"chosen_step":"c","via":[0]})"));
  ASSERT_TRUE(buffered) << buffered.error().message;

  // The form is read before later members, so a malformed member after it is not reached...
  auto form_first = EventKind::from_json(tag_first("OutputResolved", R"({"via":{"form":"primary","x":}})"));
  ASSERT_FALSE(form_first);
  // Column 56 is the closing quote of "primary"; the broken "x": after it is never reached.
  EXPECT_EQ(form_first.error().message,
            "unknown variant `primary`, expected `step` or `any_of` at line 1 column 56");
  // ...while a buffered payload must be well-formed JSON before anything is decoded.
  auto malformed = EventKind::from_json(data_first("OutputResolved", R"({"via":{"form":"primary","x":}})"));
  ASSERT_FALSE(malformed);
  // Column 38 is the } that stands where the value of "x" should be. The whole payload is checked
  // first, so the form name is never judged.
  EXPECT_EQ(malformed.error().message, "expected value at line 1 column 38");

  // Tag first: an unknown name is reported before the payload is looked at.
  auto unknown = EventKind::from_json(R"({"type":"Nope","data":{"x":})");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("unknown variant `Nope`, expected one of `UserMessageReceived`, "));
  // Column 14 is the closing quote of "Nope"; the message lists the known names between these two
  // ends.
  EXPECT_TRUE(unknown.error().message.ends_with("`OutboundDispatched`, `OutboundFailed` at line 1 column 14"));
  // Payload first: a malformed payload is reported first; a well-formed one before the unknown name.
  auto bad_payload = EventKind::from_json(R"({"data":{"x":},"type":"Nope"})");
  ASSERT_FALSE(bad_payload);
  // Column 14 is the } where the value of "x" is missing; the tag after it is never read.
  EXPECT_EQ(bad_payload.error().message, "expected value at line 1 column 14");
  // This payload is well-formed, so buffering completes and the tag is then read and rejected.
  auto unknown_after = EventKind::from_json(R"({"data":{"x":1},"type":"Nope"})");
  ASSERT_FALSE(unknown_after);
  EXPECT_TRUE(unknown_after.error().message.starts_with("unknown variant `Nope`"));
  // Keys after the payload are examined only when it decoded.
  auto after = EventKind::from_json(R"({"data":{},"type":"WorkflowCompleted","x":1})");
  ASSERT_FALSE(after);
  // Column 37 is the tag's closing quote. Decoding runs as soon as the tag is known and fails
  // there, before ,"x":1 is looked at.
  EXPECT_EQ(after.error().message, "missing field `success` at line 1 column 37");
}

// A key repeated at the very end of a truncated text is reported as a duplicate as soon as its
// closing quote is read, before any colon or value is needed.
TEST(PayloadReading, RepeatedKeyFailsEvenWhenTheTextEndsRightAfterIt) {
  for (const char* text : {R"({"type":"ScheduledTaskTriggered","data":{"task":"t","task")",
                           R"({"type":"OutputResolved","data":{"via":{"form":"step","form")"}) {
    auto kind = EventKind::from_json(text);
    ASSERT_FALSE(kind);
    // Chooses the expected key name from how each text ends.
    std::string name = std::string(text).ends_with("\"form\"") ? "form" : "task";
    // at(size) is the 1-based column of the text's last byte, which is the repeated key's closing
    // quote.
    EXPECT_EQ(kind.error().message, "duplicate field `" + name + "`" + at(std::string_view(text).size())) << text;
  }
}

TEST(PayloadReading, LineFeedsMoveThePositionToTheNextLine) {
  auto kind = EventKind::from_json("{\"type\":\"AgentProcessingStarted\",\n\"data\":{\n  }\n}");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message, "missing field `conversation_id` at line 3 column 3");
}

}  // namespace
}  // namespace kelo::events
