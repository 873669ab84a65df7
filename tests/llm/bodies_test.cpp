// Request bodies of both providers and the f32 temperature layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <unistd.h>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "platform/json/reader.hpp"

namespace kelo::llm {
namespace {

// Parses JSON text into a value. On a parse failure it records a non-fatal test failure that names
// the text, and it returns a default-constructed value so the caller can still build its request.
json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Builds a conversation that reaches every mapping the body writers have: a system message, a
// plain user message, multimodal parts mixing text and an image, an image-only multimodal message,
// an assistant with only a tool call, an assistant with only text, and two tool results.
ChatRequest conversation() {
  ChatRequest r;
  r.messages = {
      Message::system("be brief"),
      Message::user("hi"),
      Message::user_multimodal({ContentPart::text("a"), ContentPart::image_base64("image/png", "QUJD"),
                                ContentPart::text("b")}),
      Message::user_multimodal({ContentPart::image_base64("image/png", "QUJD")}),
      Message::assistant(std::nullopt, {ToolCallInfo{"t1", "f", R"({"b":1,"a":2})"}}),
      Message::assistant("x", {}),
      Message::tool_result("t1", "out"),
      Message::tool_result("t2", "out2"),
  };
  return r;
}

// In the expected OpenAI body, multimodal text parts are joined with a newline and images are
// dropped ("a" and "b" become "a\nb"). An image-only message becomes empty content, and an
// assistant with no content omits the content member. Tool-call arguments stay the original string
// with their key order untouched.
TEST(OpenAiBody, MapsEveryMessageVariant) {
  EXPECT_EQ(openai_request_body("gpt-4o", conversation()),
            R"({"model":"gpt-4o","messages":[)"
            R"({"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"hi"},)"
            R"({"role":"user","content":"a\nb"},)"
            R"({"role":"user","content":""},)"
            R"({"role":"assistant","tool_calls":[{"id":"t1","type":"function","function":{"name":"f","arguments":"{\"b\":1,\"a\":2}"}}]},)"
            R"({"role":"assistant","content":"x"},)"
            R"({"role":"tool","content":"out","tool_call_id":"t1"},)"
            R"({"role":"tool","content":"out2","tool_call_id":"t2"}]})");
}

// Each case sends the same one-message request with a different model, temperature and token
// limit, and compares the whole body. The expected tools member shows the parameter schema
// re-written with sorted keys: "z" before "a" in the input, "a" before "z" in the output.
TEST(OpenAiBody, ToolsAndTheReasoningRule) {
  ChatRequest base;
  base.messages = {Message::user("q")};
  base.tools = {ToolDefinition{"get", "fetch it", js(R"({"type":"object","properties":{"z":{},"a":{}}})")}};
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"get","description":"fetch it",)"
      R"("parameters":{"properties":{"a":{},"z":{}},"type":"object"}}}])";
  const std::string head = R"({"model":")";
  const std::string msgs = R"(","messages":[{"role":"user","content":"q"}],)";
  struct Case {
    std::string model;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    std::string tail;  // after the tools member
  };
  // For models the reasoning check accepts, temperature is dropped and the limit is written as
  // max_completion_tokens. For example, "O3-mini" with 0.2 and 500 gives only
  // "max_completion_tokens":500. Rejected names such as "o4-mini" or "openai/o1" keep temperature
  // and max_tokens. A NaN temperature is written as null rather than dropped.
  std::vector<Case> cases = {
      {"gpt-4o", std::nullopt, std::nullopt, "}"},
      {"gpt-4o", 0.2f, 500, R"(,"temperature":0.2,"max_tokens":500})"},
      {"gpt-4o", std::nullopt, 7, R"(,"max_tokens":7})"},
      {"O3-mini", 0.2f, 500, R"(,"max_completion_tokens":500})"},
      {"o1", 0.2f, std::nullopt, "}"},
      {"gpt-5", std::nullopt, 9, R"(,"max_completion_tokens":9})"},
      {"GPT-4.5-preview", 1.0f, 9, R"(,"max_completion_tokens":9})"},
      {"o4-mini", 1.0f, 9, R"(,"temperature":1.0,"max_tokens":9})"},
      {"openai/o1", 1.0f, 9, R"(,"temperature":1.0,"max_tokens":9})"},
      {"o", 0.5f, std::nullopt, R"(,"temperature":0.5})"},
      {"gpt-4", std::nanf(""), std::nullopt, R"(,"temperature":null})"},
  };
  for (const auto& c : cases) {
    ChatRequest r = base;
    r.temperature = c.temperature;
    r.max_tokens = c.max_tokens;
    EXPECT_EQ(openai_request_body(c.model, r), head + c.model + msgs + tools + c.tail) << c.model;
  }
  // With no tools, temperature or limit, the body ends right after the messages array, with no
  // empty tools member.
  ChatRequest plain;
  plain.messages = {Message::user("q")};
  EXPECT_EQ(openai_request_body("gpt-4o", plain), R"({"model":"gpt-4o","messages":[{"role":"user","content":"q"}]})");
}

// Matching ignores case ("O1", "GPT-5-nano") but must start at the first character: a leading
// space, a provider prefix or leading non-ASCII bytes fail. Only listed prefixes count, so a bare
// "o", "gpt-45" and "o4-mini" are rejected while "o3-mini" and "gpt-4.5-preview" pass.
TEST(OpenAiBody, ReasoningModelNames) {
  for (std::string_view m : {"o1", "o1-preview", "O1", "o3", "o3-mini", "gpt-5", "GPT-5-nano", "gpt-4.5-preview"})
    EXPECT_TRUE(is_openai_reasoning_model(m)) << m;
  for (std::string_view m : {"", "o", "o4-mini", "openai/o1", "gpt-4o", "gpt-4", "gpt-45", " o1", "\xC4\xB0o1"})
    EXPECT_FALSE(is_openai_reasoning_model(m)) << m;
}

// In the expected Anthropic body, system messages leave the messages array, and here the later of
// the two ("second") fills the system member. An unset limit becomes max_tokens 4096. Tool results
// become user messages holding tool_result blocks. An empty-text assistant gets one empty text
// block, and one with neither text nor calls gets an empty content array.
TEST(AnthropicBody, BridgesTheConversation) {
  ChatRequest r = conversation();
  std::vector<Message> messages = r.messages.to_vector();
  // Index 3 puts the extra system message between the mixed multimodal message and the image-only
  // one.
  messages.insert(messages.begin() + 3, Message::system("second"));
  r.messages = llm::MessageList(std::move(messages));
  r.messages.push_back(Message::assistant("", {}));
  r.messages.push_back(Message::assistant(std::nullopt, {}));
  // Tool arguments are parsed into a JSON input with sorted keys. Text that is not valid JSON, or
  // that has trailing text after a value, becomes {}. Surrounding whitespace is accepted, and 1e5
  // is re-written as 100000.0.
  r.messages.push_back(Message::assistant(std::nullopt, {ToolCallInfo{"t3", "g", "not json"},
                                                         ToolCallInfo{"t4", "g", "{} tail"},
                                                         ToolCallInfo{"t5", "g", " [1e5, 2] "}}));
  EXPECT_EQ(anthropic_request_body("claude", r),
            R"({"model":"claude","max_tokens":4096,"system":"second","messages":[)"
            R"({"role":"user","content":"hi"},)"
            R"({"role":"user","content":"a\nb"},)"
            R"({"role":"user","content":""},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{"a":2,"b":1}}]},)"
            R"({"role":"assistant","content":[{"type":"text","text":"x"}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"out"}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"out2"}]},)"
            R"({"role":"assistant","content":[{"type":"text","text":""}]},)"
            R"({"role":"assistant","content":[]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"t3","name":"g","input":{}},)"
            R"({"type":"tool_use","id":"t4","name":"g","input":{}},)"
            R"({"type":"tool_use","id":"t5","name":"g","input":[100000.0,2]}]}]})");
}

// With nothing optional set, max_tokens defaults to 4096 and there is no system member. An empty
// system message still writes "system":"", so the member's presence depends on the message, not
// its text. Tools go under input_schema with sorted keys, and temperature comes last.
TEST(AnthropicBody, OptionalMembers) {
  ChatRequest r;
  r.messages = {Message::user("q")};
  EXPECT_EQ(anthropic_request_body("m", r),
            R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"q"}]})");
  r.messages = {Message::system(""), Message::user("q")};
  r.max_tokens = 1000;
  r.temperature = 0.5f;
  r.tools = {ToolDefinition{"t", "d", js(R"({"b":true,"a":null})")}};
  EXPECT_EQ(anthropic_request_body("m", r),
            R"({"model":"m","max_tokens":1000,"system":"","messages":[{"role":"user","content":"q"}],)"
            R"("tools":[{"name":"t","description":"d","input_schema":{"a":null,"b":true}}],"temperature":0.5})");
}

// Arguments nested 127 deep pass through as written. At 128 they are treated like unparsable
// arguments and become {}. The checks use find, so only each tool_use member has to match.
TEST(AnthropicBody, ArgumentsBeyondTheNestingLimitBecomeAnEmptyObject) {
  ChatRequest r;
  std::string deep = std::string(127, '[') + std::string(127, ']');
  std::string too_deep = std::string(128, '[') + std::string(128, ']');
  r.messages = {Message::assistant(std::nullopt, {ToolCallInfo{"a", "f", deep}, ToolCallInfo{"b", "f", too_deep}})};
  std::string body = anthropic_request_body("m", r);
  EXPECT_NE(body.find(R"("id":"a","name":"f","input":)" + deep + "}"), std::string::npos);
  EXPECT_NE(body.find(R"("id":"b","name":"f","input":{}})"), std::string::npos);
}

// Integral values keep a ".0" and negative zero keeps its sign. Values from 1e-6 up to 1e12 are
// written in plain decimal, and smaller or larger ones in exponent form ("1e-7", "1e+13"). Digits
// are the shortest that still name the same float, as in "3.4028235e+38" for the largest finite
// value.
TEST(Temperature, Layout) {
  struct Case {
    float value;
    const char* text;
  };
  for (auto [value, text] : std::vector<Case>{
           {0.7f, "0.7"},
           {1.0f, "1.0"},
           {0.0f, "0.0"},
           {-0.0f, "-0.0"},
           {0.2f, "0.2"},
           {-1.5f, "-1.5"},
           {123.456f, "123.456"},
           {1e-6f, "0.000001"},
           {1.5e-6f, "0.0000015"},
           {1e-7f, "1e-7"},
           {1.25e-7f, "1.25e-7"},
           {1e12f, "1000000000000.0"},
           {1e13f, "1e+13"},
           {2e13f, "2e+13"},
           {1.5e20f, "1.5e+20"},
           {16777216.0f, "16777216.0"},
           {std::numeric_limits<float>::max(), "3.4028235e+38"},
           {std::numeric_limits<float>::denorm_min(), "1e-45"},
       })
    EXPECT_EQ(format_f32(value), text) << text;

  // The temperature field uses format_f32 for finite values and writes null for NaN and for both
  // infinities. It follows the previous field with a comma, as any field would.
  for (auto [value, text] : std::vector<Case>{{0.7f, "0.7"},
                                              {1.0f, "1.0"},
                                              {std::nanf(""), "null"},
                                              {std::numeric_limits<float>::infinity(), "null"},
                                              {-std::numeric_limits<float>::infinity(), "null"}}) {
    std::string out;
    auto w = json::json_begin_object(out);
    json::json_write_str_field(w, "m", "x");
    json_write_temperature_field(w, value);
    json::json_end_object(w);
    EXPECT_EQ(out, std::string(R"({"m":"x","temperature":)") + text + "}");
  }
}

// Python reads each text back as an f32 and checks that no shorter digit count would do.
TEST(Temperature, ShortestRoundTripAgainstPython) {
  // A fixed seed gives the same 3000 bit patterns on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // The process id in both file names keeps parallel test runs from writing each other's files.
  std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-kelo_f32_cases.txt";
  {
    std::ofstream f(path);
    for (int i = 0; i < 3000; ++i) {
      std::uint32_t bits = rng();
      float v;
      std::memcpy(&v, &bits, sizeof v);
      // Non-finite patterns are skipped, so only finite values reach the script.
      if (!std::isfinite(v)) continue;
      // Each line carries the raw bits next to the text, so the script can rebuild the exact float
      // to compare against.
      f << bits << ' ' << format_f32(v) << '\n';
    }
  }
  // For each line the script rebuilds the wanted float from the bits and parses the text as an
  // f32. It counts significant digits after removing sign, point and exponent, then leading and
  // trailing zeros. A line is bad if the parse gives different bits, or if any smaller precision
  // in %e form already gives the wanted float back.
  std::string script = R"PY(
import re, struct, sys
bad = 0
for line in open(sys.argv[1]):
    bits, text = line.split()
    want = struct.unpack('<f', struct.pack('<I', int(bits)))[0]
    got = struct.unpack('<f', struct.pack('<f', float(text)))[0]
    digits = len(re.sub(r'[-.]|e.*$', '', text).strip('0')) or 1
    shorter = any(struct.unpack('<f', struct.pack('<f', float('%.*e' % (p - 1, want))))[0] == want
                  for p in range(1, digits))
    if struct.pack('<f', got) != struct.pack('<f', want) or shorter:
        bad += 1
        print('bad', bits, text)
sys.exit(1 if bad else 0)
)PY";
  std::string script_path = ::testing::TempDir() + std::to_string(::getpid()) + "-kelo_f32_check.py";
  std::ofstream(script_path) << script;
  // KELO_PYTHON must expand to something that concatenates with a string and names the
  // interpreter. An exit status of zero means the script found no bad line.
  std::string cmd = std::string(KELO_PYTHON) + " " + script_path + " " + path;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace kelo::llm
