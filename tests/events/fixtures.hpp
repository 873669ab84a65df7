/*
 * Supplies the shared table of event kinds, each paired with the exact compact JSON its "data"
 * payload must be written as, for the writing, reading and mutation tests. Each entry is a
 * KindCase, and the tests wrap its data text in a {"type":…,"data":…} envelope, then either
 * compare bytes or read the text back. Kinds with optional fields or collections appear a second
 * time with those fields absent or empty, written as null, [] or {}. The values sit at edges such
 * as the largest u64, u32 and u16, a negative i64, escaped quotes and tabs, a control byte,
 * non-ASCII text and an uppercase UUID.
 */
#pragma once
// Shared fixtures: one kind of every variant with every field set (and, where a kind has optional
// fields, one with all of them absent), with the exact payload text each must be written as.

#include <string>
#include <vector>

#include "events/event.hpp"
#include "platform/uuid/parse.hpp"

namespace kelo::events::testing {

// One entry of the table: a kind value and its payload text without the envelope, so tests can
// build both the tag-first and the payload-first envelope around the same text.
struct KindCase {
  EventKind kind;
  std::string data;  // the exact "data" value
};

// Turns a UUID literal into a value for the table; the text must be one that parse accepts, since
// its result is dereferenced directly.
inline uuid::Uuid uuid_of(std::string_view text) { return *uuid::parse(text); }

// Assistant reply with one tool call whose arguments are themselves JSON text; assistant_json
// below is its written form, so changing either one means changing the other.
inline llm::Message sample_assistant() {
  // The tool call is given as id, name and arguments, which is also the member order it is written
  // in.
  return llm::Message::assistant("done", {{"c1", "read_file", R"({"path":"a.txt"})"}});
}

// Returns a new vector on each call. ApprovalGranted and ApprovalDenied carry the same decision
// fields, which lets their written payloads be compared directly.
inline std::vector<KindCase> all_kind_cases() {
  using llm::Message;
  // The message is written as a map keyed by its role. The tool call arguments stay a string, so
  // their inner quotes appear escaped.
  const char* assistant_json =
      R"({"Assistant":{"content":"done","tool_calls":[{"id":"c1","name":"read_file","arguments":"{\"path\":\"a.txt\"}"}]}})";
  return {
      {UserMessageReceived{Message::user("hi \"you\""), "cli"},
       R"({"content":{"User":"hi \"you\""},"connector":"cli"})"},
      {ScheduledTaskTriggered{"e1", "nightly"}, R"({"entry_id":"e1","task":"nightly"})"},
      {AgentProcessingStarted{"conv"}, R"({"conversation_id":"conv"})"},
      {AgentProcessingCompleted{"conv", true}, R"({"conversation_id":"conv","success":true})"},
      {LlmCallStarted{1, 2, 18446744073709551615ull},
       R"({"iteration":1,"message_count":2,"approx_context_chars":18446744073709551615})"},
      {LlmCallCompleted{sample_assistant(), true, llm::TokenUsage{1, 2, 3, 4}, "pre"},
       std::string(R"({"response_message":)") + assistant_json +
           R"(,"has_tool_calls":true,"usage":{"input_tokens":1,"output_tokens":2,"cached_input_tokens":3,"cache_creation_tokens":4},"content_preview":"pre"})"},
      {LlmCallCompleted{std::nullopt, false, std::nullopt, std::nullopt},
       R"({"response_message":null,"has_tool_calls":false,"usage":null,"content_preview":null})"},
      {ToolCallRequested{"shell", R"({"cmd":"ls"})", "c2"},
       R"({"tool_name":"shell","arguments":"{\"cmd\":\"ls\"}","call_id":"c2"})"},
      {ApprovalRequested{"a1", "s1", "run ls", "because", "terminal"},
       R"({"approval_id":"a1","stream_id":"s1","description":"run ls","explanation":"because","channel":"terminal"})"},
      {ApprovalRequested{"a1", "s1", "run ls", std::nullopt, "terminal"},
       R"({"approval_id":"a1","stream_id":"s1","description":"run ls","explanation":null,"channel":"terminal"})"},
      {ApprovalGranted{{"a1", "s1", "u", "ok"}}, R"({"approval_id":"a1","stream_id":"s1","decided_by":"u","reason":"ok"})"},
      {ApprovalGranted{{"a1", "s1", "u", std::nullopt}},
       R"({"approval_id":"a1","stream_id":"s1","decided_by":"u","reason":null})"},
      {ApprovalDenied{{"a1", "s1", "u", "no"}}, R"({"approval_id":"a1","stream_id":"s1","decided_by":"u","reason":"no"})"},
      {ApprovalDenied{{"a1", "s1", "u", std::nullopt}},
       R"({"approval_id":"a1","stream_id":"s1","decided_by":"u","reason":null})"},
      {ToolCallCompleted{"c2", "out\ttab", "out", false, 12, true},
       R"({"call_id":"c2","result":"out\ttab","result_preview":"out","is_error":false,"duration_ms":12,"replayed":true})"},
      {IntentionEmitted{"execute_shell_command", R"({"type":"ExecuteShellCommand"})"},
       R"({"intention_tag":"execute_shell_command","intention_data":"{\"type\":\"ExecuteShellCommand\"}"})"},
      {IntentionEvaluated{"write_file", "allow"}, R"({"intention_tag":"write_file","verdict":"allow"})"},
      {ResponseReady{"conv", "answer"}, R"({"conversation_id":"conv","content":"answer"})"},
      {WorkflowStarted{"go", 3}, R"({"user_message":"go","node_count":3})"},
      {WorkflowNodeStarted{"n1", "first"}, R"({"node_id":"n1","description":"first"})"},
      {WorkflowNodeCompleted{"n1", false}, R"({"node_id":"n1","success":false})"},
      {WorkflowCompleted{true}, R"({"success":true})"},
      {StepSkipped{"b", "r"}, R"({"step_id":"b","reason":"r"})"},
      {OutputResolved{"c", OutputResolutionVia::any_of({"a", "b"})},
       R"({"chosen_step":"c","via":{"form":"any_of","skipped":["a","b"]}})"},
      {OutputResolved{"c", OutputResolutionVia::any_of({})}, R"({"chosen_step":"c","via":{"form":"any_of","skipped":[]}})"},
      {OutputResolved{"c", OutputResolutionVia::step()}, R"({"chosen_step":"c","via":{"form":"step"}})"},
      {MemoryWritten{"k", "v", 7}, R"({"key":"k","value":"v","previous_value_seq":7})"},
      {MemoryWritten{"k", "v", std::nullopt}, R"({"key":"k","value":"v","previous_value_seq":null})"},
      {MemoryDeleted{"k", 0}, R"({"key":"k","previous_value_seq":0})"},
      {ContextCompacted{{3, 17}, "s", -12}, R"({"replaces_seq_range":[3,17],"summary":"s","bytes_saved":-12})"},
      {ShellSessionStarted{"s1", 4294967295u, "/bin/bash"},
       R"({"stream_id":"s1","pid":4294967295,"shell_path":"/bin/bash"})"},
      {ShellSessionClosed{"s1", "idle"}, R"({"stream_id":"s1","reason":"idle"})"},
      {PipelineRequested{"main", {{"zeta", "1"}, {"alpha", "é/\x01"}}},
       "{\"pipeline\":\"main\",\"inputs\":{\"alpha\":\"é/\\u0001\",\"zeta\":\"1\"}}"},
      {PipelineRequested{"main", {}}, R"({"pipeline":"main","inputs":{}})"},
      {PipelineCompleted{"main", true, "final", "err"},
       R"({"pipeline":"main","success":true,"final_output":"final","error":"err"})"},
      {PipelineCompleted{"main", false, std::nullopt, std::nullopt},
       R"({"pipeline":"main","success":false,"final_output":null,"error":null})"},
      {McpServerConnected{"fs", 5}, R"({"server":"fs","tool_count":5})"},
      {McpServerDisconnected{"fs", "eof"}, R"({"server":"fs","reason":"eof"})"},
      {ResumeForked{"parent", uuid_of("00000000-0000-4000-8000-0000000000AB"), "step2"},
       R"({"parent_stream_id":"parent","parent_correlation_id":"00000000-0000-4000-8000-0000000000ab","fork_at_step":"step2"})"},
      {OutboundDispatched{"hook", "http", 65535, "run"},
       R"({"sink":"hook","sink_type":"http","status":65535,"triggered_by":"run"})"},
      {OutboundFailed{"hook", "http", "timeout", "run"},
       R"({"sink":"hook","sink_type":"http","reason":"timeout","triggered_by":"run"})"},
  };
}

}  // namespace kelo::events::testing
