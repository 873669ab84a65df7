// Both providers against local services on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "platform/task/task.hpp"
#include "platform_http/stub_server.hpp"

namespace kelo::llm {
namespace {

using kelo::testing::Canned;
using kelo::testing::RawServer;
using kelo::testing::StubServer;
using namespace std::chrono_literals;

const std::string kOaiOk =
    R"({"model":"gpt-4o-2024","choices":[{"message":{"role":"assistant","content":"hello",)"
    R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]}}],)"
    R"("usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4}}})";
const std::string kAnthOk =
    R"({"model":"claude-3","content":[{"type":"text","text":"hello"},{"type":"tool_use","id":"c1","name":"f",)"
    R"("input":{"x":1}}],"usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":4}})";

http::Client client(std::chrono::milliseconds timeout = 10s) {
  http::ClientOptions o = llm_http_client_options();
  o.timeout = timeout;
  auto c = http::Client::build(o);
  EXPECT_TRUE(c.has_value());
  return *c;
}

ChatRequest simple_request() {
  ChatRequest r;
  r.messages = {Message::system("sys"), Message::user("hi")};
  r.temperature = 0.7f;
  r.max_tokens = 100;
  return r;
}

TEST(OpenAiProvider, SendsTheRequestAndMapsTheAnswer) {
  StubServer s;
  s.on("/v1/chat/completions", Canned::ok(kOaiOk));
  OpenAiProvider p(client(), s.url("/v1"), "sk-test", "gpt-4o");
  ChatRequest req = simple_request();
  auto r = p.chat(req);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->message, Message::assistant("hello", {ToolCallInfo{"c1", "f", R"({"x":1})"}}));
  EXPECT_EQ(r->model, "gpt-4o-2024");
  EXPECT_EQ(r->usage, (TokenUsage{10, 5, 4, 0}));
  auto rec = s.requests().at(0);
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.path, "/v1/chat/completions");
  EXPECT_EQ(rec.header("Content-Type"), "application/json");
  EXPECT_EQ(rec.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(rec.body, openai_request_body("gpt-4o", req));

  // Without a key nothing is sent as Authorization; a final slash is kept as given.
  OpenAiProvider bare(client(), s.url("/v1/"), std::nullopt, "gpt-4o");
  s.on("/v1//chat/completions", Canned::ok(kOaiOk));
  ASSERT_TRUE(bare.chat(req).has_value());
  rec = s.requests().at(1);
  EXPECT_EQ(rec.path, "/v1//chat/completions");
  EXPECT_FALSE(rec.has_header("Authorization"));
}

TEST(AnthropicProvider, SendsTheRequestAndMapsTheAnswer) {
  StubServer s;
  s.on("/v1/messages", Canned::ok(kAnthOk));
  s.on("/v1//messages", Canned::ok(kAnthOk));
  AnthropicProvider p(client(), s.url("/v1"), "ak-test", "claude");
  ChatRequest req = simple_request();
  auto r = p.chat(req);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->message, Message::assistant("hello", {ToolCallInfo{"c1", "f", R"({"x":1})"}}));
  EXPECT_EQ(r->model, "claude-3");
  EXPECT_EQ(r->usage, (TokenUsage{14, 5, 4, 0}));
  auto rec = s.requests().at(0);
  EXPECT_EQ(rec.path, "/v1/messages");
  EXPECT_EQ(rec.header("x-api-key"), "ak-test");
  EXPECT_EQ(rec.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(rec.header("Content-Type"), "application/json");
  EXPECT_FALSE(rec.has_header("Authorization"));
  EXPECT_EQ(rec.body, anthropic_request_body("claude", req));

  AnthropicProvider slash(client(), s.url("/v1/"), "k", "claude");
  ASSERT_TRUE(slash.chat(req).has_value());
  EXPECT_EQ(s.requests().at(1).path, "/v1//messages");
}

TEST(Providers, EmptyKeysReachTheWireAsEmptyValues) {
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
  RawServer oai_raw(answer + std::to_string(kOaiOk.size()) + "\r\nConnection: close\r\n\r\n" + kOaiOk);
  RawServer anth_raw(answer + std::to_string(kAnthOk.size()) + "\r\nConnection: close\r\n\r\n" + kAnthOk);
  ChatRequest req = simple_request();
  ASSERT_TRUE(OpenAiProvider(client(), oai_raw.url(""), "", "m").chat(req).has_value());
  ASSERT_TRUE(AnthropicProvider(client(), anth_raw.url(""), "", "m").chat(req).has_value());
  std::string oai_wire = oai_raw.requests().at(0);
  std::string anth_wire = anth_raw.requests().at(0);
  EXPECT_NE(oai_wire.find("\r\nContent-Type: application/json\r\nAuthorization: Bearer \r\n"), std::string::npos)
      << oai_wire;
  EXPECT_NE(anth_wire.find("\r\nx-api-key:\r\nanthropic-version: 2023-06-01\r\nContent-Type: application/json\r\n"),
            std::string::npos)
      << anth_wire;
}

TEST(Providers, ErrorTexts) {
  StubServer s;
  std::string port = std::to_string(s.port());
  s.on("/o/chat/completions", Canned::ok(kOaiOk));
  s.on("/a/messages", Canned::ok(kAnthOk));
  struct Case {
    std::string name;
    std::optional<Canned> answer;  // nullopt: keep the working answer
    std::string base;              // "" = the stub's /o or /a
    std::string key;
    std::chrono::milliseconds timeout;
    std::string openai;     // expected text from the OpenAI provider
    std::string anthropic;  // and from the Anthropic one ("" = same)
    LlmError::Kind kind;
  };
  int closed = kelo::testing::closed_port();
  std::vector<Case> cases = {
      {"429", Canned::status_body(429, "T"), "", "k", 10s, "API error (status 429): T", "", LlmError::Kind::Api},
      {"500 empty", Canned::status_body(500, ""), "", "k", 10s, "API error (status 500): ", "", LlmError::Kind::Api},
      {"401 non-utf8", Canned::status_body(401, "bad \xff key"), "", "k", 10s,
       "API error (status 401): bad \xEF\xBF\xBD key", "", LlmError::Kind::Api},
      {"malformed", Canned::ok("{\"model\":"), "", "k", 10s, "serialization error: error decoding response body", "",
       LlmError::Kind::Serialization},
      {"html", Canned::status_body(200, "<html></html>"), "", "k", 10s,
       "serialization error: error decoding response body", "", LlmError::Kind::Serialization},
      {"empty choices", Canned::ok(R"({"model":"m","choices":[]})"), "", "k", 10s,
       "serialization error: empty choices array", "serialization error: error decoding response body",
       LlmError::Kind::Serialization},
      {"slow head", Canned::ok(kOaiOk).delayed(3000), "", "k", 200ms,
       "HTTP request failed: error sending request for url (http://127.0.0.1:" + port + "/o/chat/completions)",
       "HTTP request failed: error sending request for url (http://127.0.0.1:" + port + "/a/messages)",
       LlmError::Kind::Http},
      {"stalled 2xx body", Canned::ok(kOaiOk).stalled(3000), "", "k", 300ms,
       "serialization error: request or response body error", "", LlmError::Kind::Serialization},
      {"stalled error body", Canned::status_body(503, "overloaded, try again later").stalled(3000), "", "k", 300ms,
       "API error (status 503): ", "", LlmError::Kind::Api},
      {"refused", std::nullopt, "http://127.0.0.1:" + std::to_string(closed) + "/v1", "k", 10s,
       "HTTP request failed: error sending request for url (http://127.0.0.1:" + std::to_string(closed) +
           "/v1/chat/completions)",
       "HTTP request failed: error sending request for url (http://127.0.0.1:" + std::to_string(closed) +
           "/v1/messages)",
       LlmError::Kind::Http},
      {"key with line feed", std::nullopt, "", "k\nX-Injected: 1", 10s, "HTTP request failed: builder error", "",
       LlmError::Kind::Http},
      {"key with a control", std::nullopt, "", "k\x01", 10s, "HTTP request failed: builder error", "",
       LlmError::Kind::Http},
      {"ftp base", std::nullopt, "ftp://127.0.0.1:" + port + "/v1", "k", 10s,
       "HTTP request failed: builder error for url (ftp://127.0.0.1:" + port + "/v1/chat/completions)",
       "HTTP request failed: builder error for url (ftp://127.0.0.1:" + port + "/v1/messages)", LlmError::Kind::Http},
  };
  for (const auto& c : cases) {
    if (c.answer) {
      s.on("/o/chat/completions", *c.answer);
      s.on("/a/messages", *c.answer);
    } else {
      s.on("/o/chat/completions", Canned::ok(kOaiOk));
      s.on("/a/messages", Canned::ok(kAnthOk));
    }
    std::size_t before = s.requests().size();
    OpenAiProvider o(client(c.timeout), c.base.empty() ? s.url("/o") : c.base, c.key, "gpt-4o");
    AnthropicProvider a(client(c.timeout), c.base.empty() ? s.url("/a") : c.base, c.key, "claude");
    ChatRequest req = simple_request();
    auto ro = o.chat(req);
    auto ra = a.chat(req);
    ASSERT_FALSE(ro.has_value()) << c.name;
    ASSERT_FALSE(ra.has_value()) << c.name;
    EXPECT_EQ(ro.error().to_string(), c.openai) << c.name;
    EXPECT_EQ(ra.error().to_string(), c.anthropic.empty() ? c.openai : c.anthropic) << c.name;
    EXPECT_EQ(ro.error().kind(), c.kind) << c.name;
    EXPECT_EQ(ra.error().kind(), c.kind) << c.name;
    if (c.kind == LlmError::Kind::Api) {
      EXPECT_EQ(ro.error().status(), c.answer->status) << c.name;
    }
    if (c.name.starts_with("key")) {
      EXPECT_EQ(s.requests().size(), before) << c.name;
    }
  }
}

// A 404 about the model (from a server that knows the route) names the model; any other 404 the URL.
TEST(Providers, A404NamesTheUnknownModelOrTheUrl) {
  StubServer s;
  struct Case {
    std::string body;
    bool openai_model;     // the hint of the OpenAI provider (model gpt-4o-mni) names the model
    bool anthropic_model;  // and that of the Anthropic one (model claude-x)
  };
  const std::vector<Case> cases = {
      {R"({"error":{"code":"model_not_found","message":"The model `gpt-4o-mni` does not exist"}})", true, true},
      {R"({"error":"model \"gpt-4o-mni\" not found, try pulling it first"})", true, false},
      {R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-x"}})", false, true},
      {"404 page not found", false, false},
      // A name inside a longer one is not the model's.
      {"no route for gpt-4o-mnix or claude-xl", false, false},
  };
  const std::string url_hint = "check `llm.base_url` in project.yml (OpenAI-style servers usually end in `/v1`)";
  for (const auto& c : cases) {
    s.on("/o/chat/completions", Canned::status_body(404, c.body));
    s.on("/a/messages", Canned::status_body(404, c.body));
    OpenAiProvider o(client(), s.url("/o"), std::string("k"), "gpt-4o-mni");
    AnthropicProvider a(client(), s.url("/a"), "k", "claude-x");
    const std::tuple<std::string, bool, std::string> rows[] = {
        {"gpt-4o-mni", c.openai_model, o.chat(simple_request()).error().unreachable_hint()},
        {"claude-x", c.anthropic_model, a.chat(simple_request()).error().unreachable_hint()},
    };
    for (const auto& [model, named, hint] : rows) {
      if (named) {
        EXPECT_EQ(hint, "the endpoint does not know the model `" + model + "`: check `llm.model` in project.yml")
            << c.body;
      } else {
        EXPECT_TRUE(hint.starts_with("the model endpoint answered 404 Not Found at http://127.0.0.1:")) << c.body;
        EXPECT_TRUE(hint.ends_with(url_hint)) << c.body << ": " << hint;
      }
    }
  }
}

TEST(Providers, KeysDoNotFollowARedirectToAnotherOrigin) {
  StubServer front;
  StubServer other;
  front.on("/v1/chat/completions", Canned::redirect(307, other.url("/v1/chat/completions")));
  front.on("/v1/messages", Canned::redirect(307, other.url("/v1/messages")));
  other.on("/v1/chat/completions", Canned::ok(kOaiOk));
  other.on("/v1/messages", Canned::ok(kAnthOk));
  ChatRequest req = simple_request();
  ASSERT_TRUE(OpenAiProvider(client(), front.url("/v1"), "sk-secret", "m").chat(req).has_value());
  ASSERT_TRUE(AnthropicProvider(client(), front.url("/v1"), "ak-secret", "m").chat(req).has_value());
  ASSERT_EQ(front.requests().size(), 2u);
  EXPECT_EQ(front.requests()[0].header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(front.requests()[1].header("x-api-key"), "ak-secret");
  ASSERT_EQ(other.requests().size(), 2u);
  for (const auto& rec : other.requests()) {
    EXPECT_FALSE(rec.has_header("Authorization"));
    EXPECT_FALSE(rec.has_header("x-api-key"));
    EXPECT_EQ(rec.header("Content-Type"), "application/json");
    EXPECT_EQ(rec.method, "POST");
  }
}

TEST(Providers, CancelledCallsEndPromptly) {
  StubServer s;
  s.on("/v1/chat/completions", Canned::ok(kOaiOk).delayed(5000));
  s.on("/v1/messages", Canned::ok(kAnthOk).stalled(5000));
  OpenAiProvider o(client(), s.url("/v1"), "k", "m");
  AnthropicProvider a(client(), s.url("/v1"), "k", "m");
  ChatRequest req = simple_request();
  for (const LlmProvider* p : {static_cast<const LlmProvider*>(&o), static_cast<const LlmProvider*>(&a)}) {
    task::CancelToken token;
    std::thread t([&] {
      std::this_thread::sleep_for(100ms);
      token.cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = p->chat(req, &token);
    t.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().cancelled());
    EXPECT_EQ(r.error().kind(), LlmError::Kind::Http);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
}

TEST(Providers, ConcurrentCallsOnOneProvider) {
  StubServer s;
  s.on("/v1/chat/completions", Canned::ok(kOaiOk));
  SharedLlmProvider p = std::make_shared<OpenAiProvider>(client(), s.url("/v1"), "k", "m");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        ChatRequest req;
        req.messages = {Message::user("n" + std::to_string(i * 10 + j))};
        if (p->chat(req)) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  std::set<std::string> bodies;
  for (const auto& r : s.requests()) bodies.insert(r.body);
  EXPECT_EQ(bodies.size(), 20u);
}

TEST(Providers, DebugFormsNeverShowKeys) {
  OpenAiProvider o(build_llm_http_client(), "https://u:pw-secret@api.example/v1", "sk-very-secret", "gpt-4o");
  OpenAiProvider none(build_llm_http_client(), "http://localhost:11434/v1", std::nullopt, "llama");
  AnthropicProvider a(build_llm_http_client(), "https://api.example/v1", "ak-very-secret", "claude");
  const std::string client_form = "Client { timeout: Some(300s), connect_timeout: Some(15s), max_redirects: 10 }";
  EXPECT_EQ(o.debug(), "OpenAiProvider { client: " + client_form +
                           ", base_url: \"https://u:***@api.example/v1\", api_key: <set>, model: \"gpt-4o\" }");
  EXPECT_EQ(none.debug(), "OpenAiProvider { client: " + client_form +
                              ", base_url: \"http://localhost:11434/v1\", api_key: <unset>, model: \"llama\" }");
  EXPECT_EQ(a.debug(), "AnthropicProvider { client: " + client_form +
                           ", base_url: \"https://api.example/v1\", api_key: <set>, model: \"claude\" }");
}

TEST(Providers, CreationAndErrorDisplay) {
  auto missing = AnthropicProvider::create("https://api.example/v1", std::nullopt, "claude");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), LlmError::Kind::Config);
  EXPECT_EQ(missing.error().to_string(), "invalid LLM config: Anthropic provider requires an api_key");
  auto empty = AnthropicProvider::create("https://api.example/v1", "", "claude");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->model(), "claude");
  EXPECT_EQ(OpenAiProvider::create("http://x/v1", std::nullopt, "m")->base_url(), "http://x/v1");
  EXPECT_EQ(LlmError::api(500, "").to_string(), "API error (status 500): ");
  EXPECT_EQ(LlmError::serialization("x").to_string(), "serialization error: x");
}

}  // namespace
}  // namespace kelo::llm
