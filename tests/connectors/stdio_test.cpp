/*
 * Tests the stdin connector and the stdout sink through real pipes and a project bus. For stdin,
 * input is written to a pipe whose read end feeds a LineSource. Closing the write end lets the
 * connector's task finish, and the published events are then read back and compared as message
 * texts or kind tags. For stdout, a sink writes into a pipe while two events are published. The
 * test polls the read end until the expected text arrives or a deadline passes, then cancels and
 * joins the sink's task. The last test checks what the factory refuses when building.
 */
#include "connectors/stdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "events/event_kind.hpp"
#include "support.hpp"

namespace kelo::connectors {
namespace {

using testing::Project;

// Owns both ends of a close-on-exec pipe. The destructor closes any end that is still open,
// meaning not -1.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Closing the write end gives the reader end of input. Setting it to -1 keeps the destructor
  // from closing it a second time.
  void close_write() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

// Renders an event for comparison: a user message becomes its text, and any other event becomes
// its kind tag in angle brackets, e.g. a PipelineRequested shows as <pipeline_requested>.
std::string user_text(const events::Event& e) {
  const auto* u = e.kind.get_if<events::UserMessageReceived>();
  return u ? u->content.get_if<llm::Message::User>()->content : "<" + std::string(e.kind.kind_tag()) + ">";
}

TEST(Stdin, LinesBecomeMessagesUntilEndOfInput) {
  // In the first case, \r\n, \n and runs of \r all end lines without ever showing in a text, empty
  // lines publish nothing, inner spaces are kept, and the unterminated "last" is still published.
  // In the second case, name and stream_id replace the source and stream, and a configured
  // pipeline adds a request after each message.
  struct Case {
    std::string yaml;
    std::string input;
    std::vector<std::string> kinds_texts;  // message texts, or <pipeline_requested>
    std::string stream, source;
  } cases[] = {
      {"{type: stdin}", "hello\r\n\n\r\r\na\r\r\n  x  \nlast", {"hello", "a", "  x  ", "last"}, "stdin", "stdin"},
      {"{type: stdin, name: console, stream_id: chat-1, pipeline: triage}", "q\n",
       {"q", "<pipeline_requested>"}, "chat-1", "console"},
      // Bad UTF-8 ends the connector; what came before it was published.
      {"{type: stdin}", "ok\n\xff\xfe\nafter\n", {"ok"}, "stdin", "stdin"},
  };
  for (auto& c : cases) {
    // Each case gets a fresh project directory, store and bus, so no events leak between cases.
    Project p("stdin");
    Pipe pipe;
    stdinput::LineSource source(pipe.fds[0]);
    auto cfg = StdinConfig::deserialize(testing::yaml_of(c.yaml));
    ASSERT_TRUE(cfg);
    StdinConnector conn(*cfg, &source);
    auto sub = p.bus->subscribe();
    // The connector is started under the configured name, or "stdin" when none is given, and
    // events are expected to carry that name as their source.
    std::string name = cfg->name.value_or("stdin");
    auto h = conn.start(name, p.ctx());
    ASSERT_TRUE(h);
    ASSERT_EQ(::write(pipe.fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    pipe.close_write();
    // The task must end by itself within five seconds, at end of input or at the bad UTF-8 byte.
    ASSERT_TRUE(h->task.join_for(std::chrono::seconds(5)));
    // Asks for one event more than expected over a short window, so that any extra published event
    // makes the size check fail.
    auto got = testing::take(sub, c.kinds_texts.size() + 1, std::chrono::milliseconds(200));
    ASSERT_EQ(got.size(), c.kinds_texts.size()) << c.yaml;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(user_text(*got[i]), c.kinds_texts[i]);
      EXPECT_EQ(got[i]->stream_id, c.stream);
      EXPECT_EQ(got[i]->source, c.source);
    }
    // Only the pipeline case has a PipelineRequested second. It must pass the line as the
    // "message" input and share the message's correlation id, and the message must name "console"
    // as its connector.
    if (got.size() == 2 && got[1]->kind.get_if<events::PipelineRequested>()) {
      EXPECT_EQ(got[1]->kind.get_if<events::PipelineRequested>()->inputs,
                (std::map<std::string, std::string>{{"message", "q"}}));
      EXPECT_EQ(got[0]->correlation_id, got[1]->correlation_id);
      EXPECT_EQ(got[0]->kind.get_if<events::UserMessageReceived>()->connector, "console");
    }
  }
}

// Cancelling while the reader waits on an empty pipe whose write end is still open must end the
// task within two seconds.
TEST(Stdin, CancellationEndsAWaitingReader) {
  Project p("stdin-c");
  Pipe pipe;
  stdinput::LineSource source(pipe.fds[0]);
  StdinConnector conn(StdinConfig{}, &source);
  auto h = conn.start("stdin", p.ctx());
  ASSERT_TRUE(h);
  h->stop.cancel();
  EXPECT_TRUE(h->task.join_for(std::chrono::seconds(2)));
}

// `on` lists kind names written exactly as the event type, so lowercase or snake_case spellings
// match nothing. A template that reads a missing key prints nothing, and an empty template still
// prints its line end.
TEST(Stdout, PrintsFilteredRenderingsWithLineEnds) {
  struct Case {
    std::string yaml;
    std::string printed;
  } cases[] = {
      {"{type: stdout, template: '{{ event.kind }}'}", "response_ready\npipeline_completed\n"},
      {"{type: stdout, on: [PipelineCompleted], template: '{{ event.kind }}'}", "pipeline_completed\n"},
      {"{type: stdout, newline: false, template: '{{ event.kind }}'}", "response_readypipeline_completed"},
      {"{type: stdout, on: [pipelinecompleted, Pipeline_Completed], template: x}", ""},
      {"{type: stdout, template: '{{ event.nosuchkey.x }}'}", ""},
      {"{type: stdout, on: [ResponseReady], template: ''}", "\n"},
  };
  for (auto& c : cases) {
    Project p("stdout");
    Pipe pipe;
    // The factory build is only checked for success. The sink under test is built directly from
    // the decoded config, so that its output can be the pipe.
    auto built = StdoutFactory{}.build("stdout", testing::yaml_of(c.yaml));
    ASSERT_TRUE(built) << built.error()->text();
    auto cfg = StdoutConfig::deserialize(testing::yaml_of(c.yaml));
    StdoutSink sink(*cfg, KindSet(cfg->on), pipe.fds[1]);
    auto h = sink.start("stdout", p.ctx());
    ASSERT_TRUE(h);
    auto sub = p.bus->subscribe();
    ASSERT_TRUE(p.bus->publish(events::Event::create("s", events::ResponseReady{}, "a")));
    ASSERT_TRUE(p.bus->publish(events::Event::create("s", events::PipelineCompleted{}, "a")));
    // Read until the expected text arrived (bounded); an expected silence is waited for briefly.
    std::string out;
    char buf[256];
    // When nothing is expected, the test waits only 150 ms for stray output; otherwise it allows
    // up to two seconds.
    auto deadline = task::Clock::now() + (c.printed.empty() ? std::chrono::milliseconds(150) : std::chrono::seconds(2));
    // With an empty expectation, the loop only stops when poll reports something other than Ready
    // at the deadline, so any output at all is captured and fails the comparison.
    while (out.size() < c.printed.size() || c.printed.empty()) {
      pollfd pfd{pipe.fds[0], POLLIN, 0};
      if (task::poll_until(std::span(&pfd, 1), nullptr, deadline).status != task::PollStatus::Ready) break;
      ssize_t n = ::read(pipe.fds[0], buf, sizeof buf);
      // End of file or a read error ends the read loop.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    // The sink runs until it is cancelled, so the test stops it before comparing the output.
    h->stop.cancel();
    ASSERT_TRUE(h->task.join());
    EXPECT_EQ(out, c.printed) << c.yaml;
  }
}

TEST(Stdout, BuildRefusesBadTemplates) {
  auto r = StdoutFactory{}.build("stdout", testing::yaml_of("{type: stdout, template: '{{ oops'}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error()->text().starts_with("template: syntax error")) << r.error()->text();
  EXPECT_TRUE(r.error()->text().ends_with("(in body:1)")) << r.error()->text();
  auto m = StdoutFactory{}.build("stdout", testing::yaml_of("{type: stdout}"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error()->text(), "missing field `template`");
}

}  // namespace
}  // namespace kelo::connectors
