// Broken and hostile inputs end in a value or an error, never in a crash or a hang.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "config/agent.hpp"
#include "config/pipeline.hpp"
#include "config/project.hpp"
#include "config/tool.hpp"

using namespace kelo::config;

namespace {

const char* kSeed =
    "name: demo\nversion: \"0.1\"\nvariables: {A: 1, B: &b [x, y]}\nllm: {provider: openai, model: m}\n"
    "policy: {enabled: true, allow: [\"ls *\"]}\nruntime:\n  shell: {max_sessions: 4}\n  context: {forget_after_turns: 3}\n"
    "mcp_servers:\n  - name: fs\n    command: [npx, fs]\n    restart: {backoff_secs: [1, 2]}\n"
    "connectors:\n  - {type: cron, when: *b}\nsteps:\n  - {id: a, tool: t, args: {q: '${steps.b.output}'}}\n"
    "  - id: b\n    agent: x\n    task: |\n      hello\n    context: {mode: !fresh }\noutput: {any_of: [a, b]}\n"
    "implementation: [http, GET, \"/x\", {H: v}]\nparameters: {type: object, properties: {q: {type: string}}}\n"
    "description: d\ntools: [a, b]\n";

}  // namespace

TEST(Robustness, MutatedDocumentsDecodeOrFail) {
  std::mt19937 rng(12345);
  const std::string alphabet = " \n\t:-[]{},&*!|>'\"#~0123456789abcxyz\xc3\xa9";
  std::string seed = kSeed;
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t pos = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        case 1:
          if (pos < text.size()) text.erase(pos, 1 + rng() % 3);
          break;
        default:
          if (pos < text.size()) text[pos] = alphabet[rng() % alphabet.size()];
      }
    }
    // Each decoder either yields a record or an error with a display text.
    auto p = decode_project(text);
    if (!p) {
      EXPECT_FALSE(p.error().display().empty());
    }
    auto q = decode_pipeline(text);
    if (!q) {
      EXPECT_FALSE(q.error().display().empty());
    }
    auto t = decode_tool(text);
    if (!t) {
      EXPECT_FALSE(t.error().display().empty());
    }
    auto a = decode_agent(text);
    if (!a) {
      EXPECT_FALSE(a.error().display().empty());
    }
  }
}

TEST(Robustness, AliasBombsAndDeepNestingStop) {
  std::string bomb = "name: x\na: &a [\"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\"]\n";
  for (char c = 'b'; c <= 'j'; ++c)
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + "]\n";
  for (std::string key : {"unknown", "connectors"}) {
    std::string text = bomb + key + ": [*j]\n";
    auto p = decode_project(text);
    ASSERT_FALSE(p) << key;
    EXPECT_EQ(p.error().message(), "repetition limit exceeded") << key;
  }
  std::string deep = "name: x\nv: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  auto d = decode_project(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "recursion limit exceeded");
  std::string deep_map = "name: x\nv: ";
  for (int i = 0; i < 5000; ++i) deep_map += "{a: ";
  deep_map += "1" + std::string(5000, '}') + "\n";
  auto m = decode_tool(deep_map);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "recursion limit exceeded");
}
