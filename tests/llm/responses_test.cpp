// Reading the answers of both services: what is accepted, what it maps to, what is refused.
#include <gtest/gtest.h>

#include <functional>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"

namespace kelo::llm {
namespace {

// One body that must be read successfully, paired with the assistant message (text and tool
// calls), model and token usage it must map to.
struct Accepted {
  std::string body;
  std::optional<std::string> text;
  std::vector<ToolCallInfo> calls;
  std::string model;
  TokenUsage usage;
};

// One body that must be refused, paired with the exact error text.
struct Refused {
  std::string body;
  std::string error;
};

// Runs a reader over both lists. An ASSERT failure returns from this helper, so the cases after it
// are not checked in that run. Every refusal must also be of the Serialization kind.
void check(const std::function<std::expected<ChatResponse, LlmError>(std::string_view)>& read,
           const std::vector<Accepted>& accepted, const std::vector<Refused>& refused) {
  for (const auto& a : accepted) {
    auto r = read(a.body);
    ASSERT_TRUE(r.has_value()) << a.body << "\n" << r.error().to_string();
    EXPECT_EQ(r->message, Message::assistant(a.text, a.calls)) << a.body;
    EXPECT_EQ(r->model, a.model) << a.body;
    EXPECT_EQ(r->usage, a.usage) << a.body;
  }
  for (const auto& f : refused) {
    auto r = read(f.body);
    ASSERT_FALSE(r.has_value()) << f.body;
    EXPECT_EQ(r.error().kind(), LlmError::Kind::Serialization) << f.body;
    EXPECT_EQ(r.error().to_string(), f.error) << f.body;
  }
}

// The generic error most malformed bodies produce. Below, only an empty choices array has its own
// message.
const std::string kDecode = "serialization error: error decoding response body";

// Wraps a message in an OpenAI-style body whose model is "gpt-x". The usage member is added only
// for a non-empty argument, so passing "null" gives an explicit null and the default gives none.
std::string oai(const std::string& message, const std::string& usage = "") {
  return R"({"id":"c1","model":"gpt-x","choices":[{"index":0,"message":)" + message +
         R"(,"finish_reason":"stop"}])" + (usage.empty() ? "" : ",\"usage\":" + usage) + "}";
}

TEST(OpenAiResponse, Reading) {
  const std::string hi = R"({"role":"assistant","content":"hi"})";
  // Usage maps to {input, output, cached, cache creation}. total_tokens is ignored, cached_tokens
  // fills the third count, and null details or details without it leave zero; a missing or null
  // usage gives all zeros. Only the first choice's message is used, the tool-call type is not
  // checked ("x" passes), arguments stay the original string and unknown members such as refusal
  // are skipped. Positional arrays also work: [model, choices, usage], a message as [role,
  // content, tool_calls, one more element], a call as [id, type, [name, arguments]] and usage as
  // [prompt, completion, details]. An extra member nested 126 deep still passes.
  std::vector<Accepted> accepted = {
      {oai(hi, R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})"), "hi", {}, "gpt-x", {10, 5, 0, 0}},
      {oai(hi, R"({"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4}})"),
       "hi", {}, "gpt-x", {10, 5, 4, 0}},
      {oai(hi, R"({"prompt_tokens":1,"completion_tokens":2,"prompt_tokens_details":null})"), "hi", {}, "gpt-x",
       {1, 2, 0, 0}},
      {oai(hi, R"({"prompt_tokens":1,"completion_tokens":2,"prompt_tokens_details":{"audio_tokens":3}})"), "hi", {},
       "gpt-x", {1, 2, 0, 0}},
      {oai(hi, R"({"prompt_tokens":4294967295,"completion_tokens":0})"), "hi", {}, "gpt-x", {4294967295u, 0, 0, 0}},
      {oai(hi), "hi", {}, "gpt-x", {}},
      {oai(hi, "null"), "hi", {}, "gpt-x", {}},
      {oai(R"({"role":"assistant","content":null})"), std::nullopt, {}, "gpt-x", {}},
      {oai(R"({"role":"assistant","content":null,"tool_calls":null,"refusal":{"x":[1,{"y":null}]}})"), std::nullopt,
       {}, "gpt-x", {}},
      {oai(R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"not json"}},)"
           R"({"function":{"arguments":"{\"b\":1,\"a\":2}","name":"g"},"type":"x","id":"d"}]})"),
       std::nullopt, {{"c", "f", "not json"}, {"d", "g", R"({"b":1,"a":2})"}}, "gpt-x", {}},
      {R"({"model":"m","choices":[{"message":{"role":"a","content":"one"}},{"message":{"role":"b","content":"two"}}]})",
       "one", {}, "m", {}},
      {R"( ["m",[[["assistant","x",null,null]]],[3,4,[5]]] )", "x", {}, "m", {3, 4, 5, 0}},
      {R"(["m",[[["assistant",null,[["i","function",["n","{}"]]],"t"]]],[3,4,[]]])", std::nullopt, {{"i", "n", "{}"}},
       "m", {3, 4, 0, 0}},
      {R"(["m",[{"message":{"role":"r","content":"s"}}]])", "s", {}, "m", {}},
      {"\n\t" + oai(hi) + " \r\n", "hi", {}, "gpt-x", {}},
      {R"({"model":"m","choices":[{"message":{"role":"r"}}],"extra":)" + std::string(126, '[') +
           std::string(126, ']') + "}",
       std::nullopt, {}, "m", {}},
  };
  // The model, a role and a tool call's type are required, arguments must be a string and
  // tool_calls a sequence. Duplicate keys fail. Counts must be integers from 0 to 4294967295 and
  // completion_tokens must be present, and cached_tokens, when given, must be an integer. Every
  // choice is decoded, so a later malformed one fails too. Positional arrays of the wrong length
  // fail, as do nesting 127 deep, trailing text, a second document and non-JSON or null bodies.
  std::vector<Refused> refused = {
      {R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})", kDecode},
      {R"({"model":"m","choices":[]})", "serialization error: empty choices array"},
      {R"({"model":"m","choices":[],"usage":{"prompt_tokens":1}})", kDecode},
      {oai(R"({"content":"hi"})"), kDecode},
      {oai(R"({"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]})"), kDecode},
      {oai(R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":{}}}]})"),
       kDecode},
      {oai(R"({"role":"assistant","tool_calls":{}})"), kDecode},
      {oai(R"({"role":"assistant","content":5})"), kDecode},
      {oai(R"({"role":"assistant","tool_call_id":1})"), kDecode},
      {oai(R"({"role":"assistant","role":"assistant"})"), kDecode},
      {R"({"model":"m","model":"m","choices":[{"message":{"role":"r"}}]})", kDecode},
      {oai(hi, R"({"prompt_tokens":1.0,"completion_tokens":5})"), kDecode},
      {oai(hi, R"({"prompt_tokens":-1,"completion_tokens":5})"), kDecode},
      {oai(hi, R"({"prompt_tokens":4294967296,"completion_tokens":5})"), kDecode},
      {oai(hi, R"({"prompt_tokens":null,"completion_tokens":5})"), kDecode},
      {oai(hi, R"({"prompt_tokens":1})"), kDecode},
      {oai(hi, R"({"prompt_tokens":1,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":null}})"),
       kDecode},
      {oai(hi, R"({"prompt_tokens":1,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":"4"}})"),
       kDecode},
      {oai(hi, "[]"), kDecode},
      {oai(hi) + " x", kDecode},
      {oai(hi) + oai(hi), kDecode},
      {R"({"model":"m","choices":[{"message":{"role":"r"}},{"message":{}}]})", kDecode},
      {R"({"model":"m","choices":[{}]})", kDecode},
      {R"({"model":"m","choices":null})", kDecode},
      {R"({"model":"m"})", kDecode},
      {R"(["m",[[["assistant","x",null]]]])", kDecode},
      {R"(["m",[[["assistant","x",null,null]]],null,1])", kDecode},
      {R"(["m"])", kDecode},
      {R"({"model":"m","choices":[{"message":{"role":"r"}}],"extra":)" + std::string(127, '[') +
           std::string(127, ']') + "}",
       kDecode},
      {"", kDecode},
      {"{", kDecode},
      {"<html>oops</html>", kDecode},
      {"null", kDecode},
  };
  check(read_openai_response, accepted, refused);
}

// Builds an Anthropic-style body with model "claude-x" and, by default, a usage of 10 input and 5
// output tokens.
std::string anth(const std::string& content, const std::string& usage = R"({"input_tokens":10,"output_tokens":5})") {
  return R"({"id":"msg","type":"message","role":"assistant","model":"claude-x","content":)" + content +
         R"(,"stop_reason":"end_turn","usage":)" + usage + "}";
}

TEST(AnthropicResponse, Reading) {
  // Text blocks are concatenated ("Hel" and "lo" give "Hello"). The input count is input plus
  // cache reads plus cache creation (10 + 100 + 20 = 130) and stops at 4294967295 instead of
  // overflowing. Tool input is re-written with sorted keys, 1e5 as 100000.0 and -0 as -0.0, and a
  // string input stays a JSON string. tool_result blocks are skipped, no blocks give no text, and
  // one empty text block gives "". In the positional form, usage [1,2,3,4] gives input 1 + 3 + 4 =
  // 8, and a two-element usage leaves both cache counts at zero.
  std::vector<Accepted> accepted = {
      {anth(R"([{"type":"text","text":"Hel"},{"type":"text","text":"lo"}])"), "Hello", {}, "claude-x", {10, 5, 0, 0}},
      {anth(R"([{"type":"text","text":"a"}])",
            R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20})"),
       "a", {}, "claude-x", {130, 5, 100, 20}},
      {anth(R"([{"type":"text","text":"a"}])",
            R"({"input_tokens":4294967295,"output_tokens":5,"cache_read_input_tokens":1,"cache_creation_input_tokens":7})"),
       "a", {}, "claude-x", {4294967295u, 5, 1, 7}},
      {anth(R"([{"type":"tool_use","id":"t","name":"f","input":{"z":1,"a":{"y":1e5,"x":[],"w":-0}}}])"),
       std::nullopt, {{"t", "f", R"({"a":{"w":-0.0,"x":[],"y":100000.0},"z":1})"}}, "claude-x", {10, 5, 0, 0}},
      {anth(R"([{"type":"text","text":"x"},{"type":"tool_result","tool_use_id":"u","content":"c"},)"
            R"({"input":"s","name":"g","id":"v","type":"tool_use"}])"),
       "x", {{"v", "g", R"("s")"}}, "claude-x", {10, 5, 0, 0}},
      {anth("[]"), std::nullopt, {}, "claude-x", {10, 5, 0, 0}},
      {anth(R"([{"type":"text","text":""}])"), "", {}, "claude-x", {10, 5, 0, 0}},
      {anth(R"([{"text":"late tag","citations":null,"type":"text"}])"), "late tag", {}, "claude-x", {10, 5, 0, 0}},
      {R"(["m",[["text","hi"],["tool_use","i","n",[1]]],[1,2,3,4]])", "hi", {{"i", "n", "[1]"}}, "m", {8, 2, 3, 4}},
      {R"({"model":"m","content":[],"usage":[1,2]})", std::nullopt, {}, "m", {1, 2, 0, 0}},
  };
  // Unlike the OpenAI reader, usage is required here, and so is the model. Blocks need a string
  // type of a known kind (image fails), text must be a non-null string, tool_use needs an input,
  // and tool_result content must be a string. Duplicate keys fail. Counts follow the same integer
  // range, with output_tokens required. In the positional form, usage may not have five elements,
  // a block may not carry extra or missing elements, and usage may not be left out.
  std::vector<Refused> refused = {
      {R"({"model":"m","content":[]})", kDecode},
      {R"({"content":[],"usage":{"input_tokens":1,"output_tokens":1}})", kDecode},
      {anth(R"([{"type":"image","source":{}}])"), kDecode},
      {anth(R"([{"type":"text","text":"a","type":"text"}])"), kDecode},
      {anth(R"([{"text":"a"}])"), kDecode},
      {anth(R"([{"type":1,"text":"a"}])"), kDecode},
      {anth(R"([{"type":"text","text":null}])"), kDecode},
      {anth(R"([{"type":"text","text":"a","text":"b"}])"), kDecode},
      {anth(R"([{"type":"tool_use","id":"t","name":"f"}])"), kDecode},
      {anth(R"([{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"x"}]}])"), kDecode},
      {anth(R"({"type":"text","text":"a"})"), kDecode},
      {anth("[]", R"({"input_tokens":1.0,"output_tokens":5})"), kDecode},
      {anth("[]", R"({"input_tokens":1,"output_tokens":5,"cache_read_input_tokens":null})"), kDecode},
      {anth("[]", R"({"input_tokens":1,"output_tokens":-5})"), kDecode},
      {anth("[]", R"({"input_tokens":1})"), kDecode},
      {anth("[]", "null"), kDecode},
      {R"(["m",[],[1,2,3,4,5]])", kDecode},
      {R"(["m",[["text","hi","extra"]],[1,2]])", kDecode},
      {R"(["m",[[]],[1,2]])", kDecode},
      {R"(["m",[]])", kDecode},
      {anth("[]") + "}", kDecode},
      {"not json", kDecode},
  };
  check(read_anthropic_response, accepted, refused);
}

}  // namespace
}  // namespace kelo::llm
