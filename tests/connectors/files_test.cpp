/*
 * Checks the file_read and file_append connectors in a test project with its own bus. file_read
 * reads its file once at start and publishes a message per line, or one for the whole file, plus a
 * pipeline request per message when a pipeline is set; a read failure fails the start itself.
 * file_append renders each event whose kind is listed under `on:` and appends the text to a file.
 * It publishes an OutboundDispatched or OutboundFailed event for each attempt. run_append drives
 * that output end to end and returns both the outcomes and the final file text.
 */
#include "connectors/files.hpp"

#include <gtest/gtest.h>

#include "connectors/registry.hpp"
#include "events/event_kind.hpp"
#include "support.hpp"

namespace kelo::connectors {
namespace {

using testing::Project;

// Returns marker texts for other events, so a wrong kind shows up in the failure output instead of
// as an empty string.
std::string user_text(const events::Event& e) {
  const auto* u = e.kind.get_if<events::UserMessageReceived>();
  if (u == nullptr) return "<not a message>";
  const auto* m = u->content.get_if<llm::Message::User>();
  return m ? m->content : "<not a user text>";
}

// Builds from YAML under a fixed name. A build error is recorded as a test failure and null is
// returned.
std::unique_ptr<Connector> build(const ConnectorFactory& f, const std::string& yaml) {
  auto c = f.build("ignored", testing::yaml_of(yaml));
  if (!c) ADD_FAILURE() << c.error()->text();
  return c ? std::move(*c) : nullptr;
}

TEST(FileRead, LinesAreCutAndPublishedInOrder) {
  // Lines split on `\n` with trailing `\r` characters removed. Empty lines are skipped, while
  // spaces and a `\r` inside a line are kept. Whole mode publishes the text unchanged, even when
  // it is empty, but an empty file in lines mode publishes nothing.
  struct Case {
    const char* mode;
    std::string content;
    std::vector<std::string> texts;
  } cases[] = {
      {"lines", "a\r\nb\n\nc", {"a", "b", "c"}},
      {"lines", "  x  \n\r\r\nlast", {"  x  ", "last"}},
      {"lines", "in\rner\r\r\n", {"in\rner"}},
      {"lines", "", {}},
      {"whole", "a\r\nb\n", {"a\r\nb\n"}},
      {"whole", "", {""}},
  };
  for (const auto& c : cases) {
    Project p("fr");
    testing::write_file(p.root / "in.txt", c.content);
    auto sub = p.bus->subscribe();
    auto conn = build(FileReadFactory{}, std::string("{type: file_read, path: in.txt, mode: ") + c.mode + "}");
    auto h = conn->start("file_read", p.ctx());
    ASSERT_TRUE(h) << h.error().text();
    ASSERT_TRUE(h->task.join());
    // Taking one more event than expected, with a short timeout, shows that no extra event came.
    auto got = testing::take(sub, c.texts.size() + 1, std::chrono::milliseconds(200));
    ASSERT_EQ(got.size(), c.texts.size()) << c.content;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(user_text(*got[i]), c.texts[i]);
      EXPECT_EQ(got[i]->stream_id, "file_read");
      EXPECT_EQ(got[i]->source, "file_read");
    }
  }
}

TEST(FileRead, PipelineRequestSharesStreamAndCorrelation) {
  Project p("frp");
  auto abs = p.root / "sub" / "x.txt";
  std::filesystem::create_directories(abs.parent_path());
  testing::write_file(abs, "one\ntwo\n");
  auto sub = p.bus->subscribe();
  auto conn = build(FileReadFactory{}, "{type: file_read, path: " + abs.string() + ", stream_id: s9, pipeline: triage}");
  StartContext ctx = p.ctx();
  ctx.project_root = "/nonexistent-root";  // an absolute path ignores the root
  auto h = conn->start("reader", ctx);
  ASSERT_TRUE(h) << h.error().text();
  // The handle's kind is the connector type, not the name given at start.
  EXPECT_EQ(h->kind, "file_read");
  ASSERT_TRUE(h->task.join());
  // Two lines with a pipeline give four events: a message and then a request for each line. Each
  // pair shares a correlation id and the pairs differ. All are on the configured stream, take the
  // start name as source and carry no causation id.
  auto got = testing::take(sub, 4);
  ASSERT_EQ(got.size(), 4u);
  const auto* req = got[1]->kind.get_if<events::PipelineRequested>();
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->pipeline, "triage");
  EXPECT_EQ(req->inputs, (std::map<std::string, std::string>{{"message", "one"}}));
  EXPECT_EQ(got[0]->correlation_id, got[1]->correlation_id);
  EXPECT_NE(got[0]->correlation_id, got[2]->correlation_id);
  for (auto& e : got) {
    EXPECT_EQ(e->stream_id, "s9");
    EXPECT_EQ(e->source, "reader");
    EXPECT_FALSE(e->causation_id);
  }
  EXPECT_EQ(got[0]->kind.get_if<events::UserMessageReceived>()->connector, "reader");
}

TEST(FileRead, UnreadableFilesFailTheStart) {
  Project p("fre");
  // The bytes after the first line are not valid UTF-8, so the whole read fails.
  testing::write_file(p.root / "bad.txt", "ok\n\xff\xfe\n");
  std::filesystem::create_directories(p.root / "dir");
  struct Case {
    const char* path;
    const char* error_part;
  } cases[] = {
      {"missing.txt", "No such file or directory"},
      {"bad.txt", "stream did not contain valid UTF-8"},
      {"dir", "Is a directory"},
  };
  for (const auto& c : cases) {
    auto conn = build(FileReadFactory{}, std::string("{type: file_read, name: r, path: ") + c.path + "}");
    auto h = conn->start("r", p.ctx());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), ConnectorError::Kind::InvalidConfig);
    // The error names the connector and the absolute path under the project root, then the
    // system's reason. Only the start of the reason is compared.
    std::string want = "invalid configuration: file_read 'r': cannot read " + (p.root / c.path).string() + ": ";
    EXPECT_TRUE(h.error().text().starts_with(want + c.error_part)) << h.error().text();
  }
}

// The outcome events seen and the output file text, read after the output has stopped.
struct AppendRun {
  std::vector<events::SharedEvent> outcomes;
  std::string file;
};

// Starts a file_append output, publishes `inputs`, and collects one outcome per delivered event.
AppendRun run_append(Project& p, const std::string& yaml, std::vector<events::Event> inputs, std::size_t expect) {
  auto conn = build(FileAppendFactory{}, yaml);
  auto h = conn->start("fa", p.ctx());
  EXPECT_TRUE(h);
  // The subscription is made after start, so it receives the published inputs and then the
  // outcomes. `expect` counts the outcomes beyond the echoed inputs, and only outcome events are
  // kept.
  auto sub = p.bus->subscribe();
  for (auto& e : inputs) EXPECT_TRUE(p.bus->publish(std::move(e)));
  AppendRun run;
  for (auto& e : testing::take(sub, inputs.size() + expect)) {
    if (e->kind.get_if<events::OutboundDispatched>() || e->kind.get_if<events::OutboundFailed>()) {
      run.outcomes.push_back(e);
    }
  }
  // Nothing further comes: the output does not react to its own outcome events.
  EXPECT_FALSE(sub.recv_for(std::chrono::milliseconds(100)));
  // The file is read only after the task has joined.
  h->stop.cancel();
  EXPECT_TRUE(h->task.join());
  run.file = testing::read_file(p.root / "out.log");
  return run;
}

TEST(FileAppend, AppendsRenderedTextsAndRecordsOutcomes) {
  Project p("fa");
  testing::write_file(p.root / "out.log", "kept\n");
  auto corr = uuid::Uuid::new_v4();
  std::vector<events::Event> in;
  in.push_back(events::Event::create("chat", events::ResponseReady{"c", "hello"}, "agent").with_correlation(corr));
  in.push_back(events::Event::create("chat", events::WorkflowCompleted{}, "agent"));
  in.push_back(events::Event::create("chat2", events::ResponseReady{"c", "x\n"}, "agent"));
  // Only ResponseReady passes the `on:` filter, so WorkflowCompleted gives no outcome. Existing
  // content is kept, and a newline follows each text unless it already ends in one (`x\n` is
  // written once).
  auto run = run_append(p, "{type: file_append, path: out.log, on: [ResponseReady], template: '{{ event.content }}'}",
                        std::move(in), 2);
  EXPECT_EQ(run.file, "kept\nhello\nx\n");
  ASSERT_EQ(run.outcomes.size(), 2u);
  const auto* d = run.outcomes[0]->kind.get_if<events::OutboundDispatched>();
  ASSERT_NE(d, nullptr);
  // An append is recorded with the code 200, the output's name and type, and the triggering tag.
  EXPECT_EQ(*d, (events::OutboundDispatched{"fa", "file_append", 200, "response_ready"}));
  // Outcomes keep the trigger's stream and correlation id, take the output's name as source and
  // set no causation id.
  EXPECT_EQ(run.outcomes[0]->stream_id, "chat");
  EXPECT_EQ(run.outcomes[0]->source, "fa");
  EXPECT_EQ(run.outcomes[0]->correlation_id, corr);
  EXPECT_FALSE(run.outcomes[0]->causation_id);
  EXPECT_EQ(run.outcomes[1]->stream_id, "chat2");
  EXPECT_FALSE(run.outcomes[1]->correlation_id);
}

TEST(FileAppend, NewlineRules) {
  // With newline on, a newline is added unless the rendered text already ends in one, so even an
  // empty text writes a line. With it off, the text is written as is, and an empty text still
  // counts as dispatched.
  struct Case {
    bool newline;
    const char* tmpl;
    const char* file;
  } cases[] = {
      {true, "abc", "abc\n"}, {true, "", "\n"}, {true, "{{ event.kind }}\n", "response_ready\n"},
      {false, "abc", "abc"},  {false, "", ""},
  };
  for (const auto& c : cases) {
    Project p("fan");
    std::vector<events::Event> in;
    in.push_back(events::Event::create("s", events::ResponseReady{}, "a"));
    auto yaml = std::string("{type: file_append, path: out.log, on: [response_ready], newline: ") +
                (c.newline ? "true" : "false") + ", template: " + "\"" + (std::string(c.tmpl) == "{{ event.kind }}\n" ? "{{ event.kind }}\\n" : c.tmpl) + "\"}";
    auto run = run_append(p, yaml, std::move(in), 1);
    EXPECT_EQ(run.file, c.file) << c.tmpl;
    ASSERT_EQ(run.outcomes.size(), 1u);
    EXPECT_TRUE(run.outcomes[0]->kind.get_if<events::OutboundDispatched>());
  }
}

TEST(FileAppend, FailuresBecomeOutboundFailed) {
  // Opening a file in a missing directory fails without creating that directory, and a template
  // that reads a member of a missing key fails at render. Both become OutboundFailed naming the
  // triggering tag.
  struct Case {
    const char* path;
    const char* tmpl;
    std::string reason_prefix;
  } cases[] = {
      {"nodir/out.log", "x", "open "},
      {"out.log", "{{ event.nosuchkey.x }}", "undefined value"},
  };
  for (const auto& c : cases) {
    Project p("faf");
    std::vector<events::Event> in;
    in.push_back(events::Event::create("s", events::ResponseReady{}, "a"));
    auto run = run_append(
        p, std::string("{type: file_append, path: ") + c.path + ", on: [ResponseReady], template: '" + c.tmpl + "'}",
        std::move(in), 1);
    ASSERT_EQ(run.outcomes.size(), 1u);
    const auto* f = run.outcomes[0]->kind.get_if<events::OutboundFailed>();
    ASSERT_NE(f, nullptr);
    // Open failures name the full path, so that expected prefix is built from the project root.
    std::string want = c.reason_prefix == "open " ? "open " + (p.root / c.path).string() + ": " : c.reason_prefix;
    EXPECT_TRUE(f->reason.starts_with(want)) << f->reason;
    EXPECT_EQ(f->triggered_by, "response_ready");
    EXPECT_FALSE(std::filesystem::exists(p.root / "nodir"));
  }
}

TEST(FileAppend, BuildRefusesBadTemplates) {
  // Templates are compiled at build time, so a syntax error stops the build, and `path` is
  // required.
  auto r = FileAppendFactory{}.build("fa", testing::yaml_of("{type: file_append, path: x, template: '{{ oops'}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error()->text().starts_with("template: syntax error")) << r.error()->text();
  auto m = FileAppendFactory{}.build("fa", testing::yaml_of("{type: file_append, template: x}"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error()->text(), "missing field `path`");
}

}  // namespace
}  // namespace kelo::connectors
