/*
 * Tests the http_post output connector against local HTTP peers on the loopback interface.
 * ScriptedServer records every request and replays a queue of answers. run_post builds and starts
 * the connector on a Project's bus, publishes input events and collects the OutboundDispatched or
 * OutboundFailed outcomes it emits. The cases cover status handling, retries, rendering of the
 * URL, headers, body and method, and build and start errors. They also cover the helpers
 * server_pause, backoff_pause, status_text and parse_http_method. A raw socket peer checks the
 * exact request head sent when no body template is configured.
 */
#include "connectors/http_post.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include "events/event_kind.hpp"
#include "support.hpp"

namespace kelo::connectors {
namespace {

using testing::Project;

// A local server answering a scripted series of (status, retry-after, body); the last repeats.
struct ScriptedServer {
  // One scripted reply; an empty retry_after or body leaves that header or that content out of the
  // response.
  struct Answer {
    int status;
    std::string retry_after;
    std::string body;
  };
  // What the handler recorded for one request; a header the request lacked is read back as an
  // empty string.
  struct Seen {
    std::string method, path, body, content_type, x_token;
    bool has_body_length;
  };
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards script and seen, which the handler changes on the server's thread while the test thread
  // reads them through requests().
  std::mutex m;
  // The front entry answers the next request. It must not be empty, since the handler reads
  // front() without a check.
  std::deque<Answer> script;
  std::vector<Seen> seen;

  explicit ScriptedServer(std::deque<Answer> answers) : script(std::move(answers)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(m);
      seen.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                      req.get_header_value("X-Token"), req.has_header("Content-Length")});
      // The last entry is never popped, so it repeats: with {503}, {200} the first request gets
      // 503, and the second and every later one get 200.
      Answer a = script.front();
      if (script.size() > 1) script.pop_front();
      res.status = a.status;
      if (!a.retry_after.empty()) res.set_header("Retry-After", a.retry_after);
      if (!a.body.empty()) res.set_content(a.body, "application/json");
    };
    server.Post("/.*", handler);
    server.Patch("/.*", handler);
    // The chosen port is later spliced into the connector's YAML URL.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // stop() must come before join(), or listen_after_bind never returns and the join blocks
  // forever.
  ~ScriptedServer() {
    server.stop();
    thread.join();
  }
  // Returns a copy taken under the lock, so the caller can inspect it without racing the server
  // thread.
  std::vector<Seen> requests() {
    std::lock_guard<std::mutex> g(m);
    return seen;
  }
};

struct PostRun {
  std::vector<events::SharedEvent> outcomes;
};

// Builds the connector as "hp", starts it and subscribes before publishing, so no outcome can be
// missed. It waits until `outcomes` outcome events arrive or a 10 s deadline passes. Then it
// cancels the stop token and joins the task. A run that stops early comes back short, which the
// callers catch as a size failure instead of a hang.
PostRun run_post(Project& p, const std::string& yaml, std::vector<events::Event> inputs, std::size_t outcomes) {
  auto built = HttpPostFactory{}.build("hp", testing::yaml_of(yaml));
  EXPECT_TRUE(built) << (built ? "" : built.error()->text());
  auto h = (*built)->start("hp", p.ctx());
  EXPECT_TRUE(h) << (h ? "" : h.error().text());
  auto sub = p.bus->subscribe();
  for (auto& e : inputs) EXPECT_TRUE(p.bus->publish(std::move(e)));
  PostRun run;
  auto deadline = task::Clock::now() + std::chrono::seconds(10);
  while (run.outcomes.size() < outcomes) {
    auto e = sub.recv(task::CancelToken::never(), deadline);
    if (!e) break;
    // The inputs themselves also come back through the subscription; only the two outcome kinds
    // are kept.
    if ((*e)->kind.get_if<events::OutboundDispatched>() || (*e)->kind.get_if<events::OutboundFailed>()) {
      run.outcomes.push_back(*e);
    }
  }
  h->stop.cancel();
  EXPECT_TRUE(h->task.join());
  return run;
}

// Gives "dispatched <status>" for a success, and otherwise the failure reason. The event must be
// one of the two outcome kinds, which run_post guarantees.
std::string reason_of(const events::Event& e) {
  if (const auto* d = e.kind.get_if<events::OutboundDispatched>()) return "dispatched " + std::to_string(d->status);
  return e.kind.get_if<events::OutboundFailed>()->reason;
}

// Statuses from 200 to 299 count as dispatched. 404, 418 and 302 fail at once after one request,
// with no retry. A case giving only backoff_secs gives up after 3 attempts, so that is the default
// count these cases expect. attempts: 0 sends nothing and still reports.
TEST(HttpPost, StatusesAndRetries) {
  struct Case {
    std::deque<ScriptedServer::Answer> answers;
    std::string retry;
    std::string outcome;
    std::size_t requests;
  } cases[] = {
      {{{200, "", ""}}, "", "dispatched 200", 1},
      {{{204, "", ""}}, "", "dispatched 204", 1},
      {{{404, "", ""}}, "", "HTTP 404 Not Found", 1},
      {{{299, "", ""}}, "", "dispatched 299", 1},
      {{{599, "", ""}}, "{attempts: 2, backoff_secs: [0]}", "gave up after 2 attempts", 2},
      {{{503, "", ""}}, "{backoff_secs: [0]}", "gave up after 3 attempts", 3},
      {{{503, "", ""}, {200, "", ""}}, "{backoff_secs: [0]}", "dispatched 200", 2},
      {{{429, "0", ""}, {201, "", ""}}, "{backoff_secs: [100]}", "dispatched 201", 2},  // the server pause wins
      {{{500, "", ""}}, "{attempts: 1}", "gave up after 1 attempts", 1},
      {{{200, "", ""}}, "{attempts: 0}", "gave up after 0 attempts", 0},
      {{{418, "", ""}}, "", "HTTP 418 I'm a teapot", 1},
      {{{302, "", ""}}, "", "HTTP 302 Found", 1},
  };
  for (auto& c : cases) {
    ScriptedServer srv(c.answers);
    Project p("hp");
    // The URL templates the stream id and `on` admits only ResponseReady, so the first input is
    // never sent. The body is the literal "b".
    std::string yaml = "{type: http_post, url: 'http://127.0.0.1:" + std::to_string(srv.port) +
                       "/reply/{{ event.stream_id }}', on: [ResponseReady], body_template: b" +
                       (c.retry.empty() ? "" : ", retry: " + c.retry) + "}";
    std::vector<events::Event> in;
    in.push_back(events::Event::create("s1", events::WorkflowCompleted{}, "a"));  // filtered out
    in.push_back(events::Event::create("s1", events::ResponseReady{"c", "hi"}, "a"));
    auto run = run_post(p, yaml, std::move(in), 1);
    // Only one outcome is expected, since the filtered WorkflowCompleted produces none.
    ASSERT_EQ(run.outcomes.size(), 1u) << yaml;
    EXPECT_EQ(reason_of(*run.outcomes[0]), c.outcome) << yaml;
    auto reqs = srv.requests();
    EXPECT_EQ(reqs.size(), c.requests) << yaml;
    if (!reqs.empty()) {
      EXPECT_EQ(reqs[0].path, "/reply/s1");
      EXPECT_EQ(reqs[0].method, "POST");
      EXPECT_EQ(reqs[0].body, "b");
      EXPECT_EQ(reqs[0].content_type, "");  // no content type unless configured
    }
  }
}

// The lower-case method is upper-cased, header values are templates, and tojson escapes quotes:
// content say "hi" renders as {"text": "say \"hi\""}.
TEST(HttpPost, RendersBodyHeadersAndMethodAndRecordsTheOutcome) {
  ScriptedServer srv({{200, "", ""}});
  Project p("hp2");
  std::string yaml = "{type: http_post, name: reply, method: patch, url: 'http://127.0.0.1:" + std::to_string(srv.port) +
                     "/m', headers: {Content-Type: application/json, X-Token: 't-{{ event.stream_id }}'}, "
                     "body_template: '{\"text\": {{ event.content | tojson }}}'}";
  auto corr = uuid::Uuid::new_v4();
  std::vector<events::Event> in;
  in.push_back(events::Event::create("chat", events::ResponseReady{"c", "say \"hi\""}, "agent").with_correlation(corr));
  auto built = HttpPostFactory{}.build("reply", testing::yaml_of(yaml));
  ASSERT_TRUE(built);
  auto h = (*built)->start("reply", p.ctx());
  ASSERT_TRUE(h);
  auto sub = p.bus->subscribe();
  ASSERT_TRUE(p.bus->publish(std::move(in[0])));
  // The first event taken is the published ResponseReady and the second is the connector's
  // outcome.
  auto got = testing::take(sub, 2);
  ASSERT_EQ(got.size(), 2u);
  const auto* d = got[1]->kind.get_if<events::OutboundDispatched>();
  ASSERT_NE(d, nullptr);
  // The outcome names the sink "reply", the kind "http_post", the status and the input's kind as
  // "response_ready".
  EXPECT_EQ(*d, (events::OutboundDispatched{"reply", "http_post", 200, "response_ready"}));
  EXPECT_EQ(got[1]->stream_id, "chat");
  EXPECT_EQ(got[1]->source, "reply");
  // The stream id and correlation id come from the input, while the source is the output's own
  // name.
  EXPECT_EQ(got[1]->correlation_id, corr);
  // Every event passes an empty `on`, but the output's own outcome is not delivered again.
  EXPECT_FALSE(sub.recv_for(std::chrono::milliseconds(200)));
  h->stop.cancel();
  ASSERT_TRUE(h->task.join());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].body, "{\"text\": \"say \\\"hi\\\"\"}");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].x_token, "t-chat");
}

// An empty URL, a non-http scheme and a header value holding CRLF each fail every attempt. With
// attempts 2 and backoff 0, each case reports "gave up after 2 attempts", the same as a transport
// error.
TEST(HttpPost, UnsendableRequestsFailLikeTransportFailures) {
  Project p("hp3");
  struct Case {
    std::string yaml;
  } cases[] = {
      {"{type: http_post, url: '', retry: {attempts: 2, backoff_secs: [0]}}"},
      {"{type: http_post, url: 'ftp://127.0.0.1/x', retry: {attempts: 2, backoff_secs: [0]}}"},
      // A rendered header value with a line break never reaches the wire.
      {"{type: http_post, url: 'http://127.0.0.1:1/x', headers: {X-A: \"a\\r\\nInjected: 1\"}, retry: {attempts: 2, "
       "backoff_secs: [0]}}"},
  };
  // One Project is reused for every case, each with a fresh connector.
  for (auto& c : cases) {
    std::vector<events::Event> in;
    in.push_back(events::Event::create("s", events::ResponseReady{}, "a"));
    auto run = run_post(p, c.yaml, std::move(in), 1);
    ASSERT_EQ(run.outcomes.size(), 1u);
    EXPECT_EQ(reason_of(*run.outcomes[0]), "gave up after 2 attempts") << c.yaml;
  }
}

// Template syntax errors and a missing url fail at build time. An invalid method is only rejected
// when the connector starts.
TEST(HttpPost, BuildAndStartErrors) {
  Project p("hp4");
  struct Case {
    const char* yaml;
    const char* build_error;  // empty: builds, then `start_error`
    const char* start_error;
  } cases[] = {
      {"{type: http_post, url: '{{ x'}", "url template: syntax error", ""},
      {"{type: http_post, url: u, body_template: '{% if %}'}", "body_template: syntax error", ""},
      {"{type: http_post, url: u, headers: {X-A: '{{'}}", "header 'X-A' template: syntax error", ""},
      {"{type: http_post}", "missing field `url`", ""},
      {"{type: http_post, url: u, method: 'GE T'}", "", "invalid configuration: invalid HTTP method 'GE T'"},
      {"{type: http_post, url: u, method: ''}", "", "invalid configuration: invalid HTTP method ''"},
  };
  for (const auto& c : cases) {
    auto built = HttpPostFactory{}.build("hp", testing::yaml_of(c.yaml));
    // Tests the first character, so an empty build_error sends the case to the start branch.
    if (*c.build_error) {
      ASSERT_FALSE(built) << c.yaml;
      // Only the prefix is compared, because the message goes on with the parser's own detail.
      EXPECT_TRUE(built.error()->text().starts_with(c.build_error)) << built.error()->text();
      continue;
    }
    ASSERT_TRUE(built);
    auto h = (*built)->start("hp", p.ctx());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), c.start_error);
  }
}

// For 429, the Retry-After header is taken as whole seconds, allowing surrounding spaces and a
// plus sign, up to the uint64 maximum; one more overflows to nullopt. Dates and negative values
// are rejected. Without a header, an integer parameters.retry_after in a JSON body is used. For
// 503, the header counts but the body does not.
TEST(HttpPost, RetryRules) {
  struct Pause {
    std::uint16_t status;
    std::optional<std::string_view> header;
    std::string_view body;
    std::optional<std::uint64_t> pause;
  } pauses[] = {
      {429, "2", "", 2},
      {429, " +7 ", "", 7},
      {429, "18446744073709551615", "", 18446744073709551615ull},
      {429, "18446744073709551616", "", std::nullopt},
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", "", std::nullopt},
      {429, "-1", "", std::nullopt},
      {429, std::nullopt, R"({"ok": false, "parameters": {"retry_after": 7}})", 7},
      {429, std::nullopt, R"({"parameters": {"retry_after": "7"}})", std::nullopt},
      {429, std::nullopt, R"({"parameters": {"retry_after": -1}})", std::nullopt},
      {429, std::nullopt, R"({"parameters": {"retry_after": 7.5}})", std::nullopt},
      {429, std::nullopt, "not json", std::nullopt},
      {503, "10", "", 10},
      {503, std::nullopt, R"({"parameters": {"retry_after": 7}})", std::nullopt},
  };
  for (const auto& c : pauses) {
    EXPECT_EQ(server_pause(c.status, c.header, c.body), c.pause) << c.status << " " << c.body;
  }
  // backoff_pause uses the attempt's 1-based entry and clamps to the last: {1,5,30} gives 5 at
  // attempt 2 and 30 at attempt 9. An empty list gives 1.
  EXPECT_EQ(backoff_pause({}, 1), 1u);
  EXPECT_EQ(backoff_pause({1, 5, 30}, 1), 1u);
  EXPECT_EQ(backoff_pause({1, 5, 30}, 2), 5u);
  EXPECT_EQ(backoff_pause({1, 5, 30}, 9), 30u);
  EXPECT_EQ(backoff_pause({2}, 3), 2u);
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  // Method tokens are upper-cased, including one with a hyphen, and a space makes the token
  // invalid.
  EXPECT_EQ(parse_http_method("patch"), "PATCH");
  EXPECT_EQ(parse_http_method("m-search"), "M-SEARCH");
  EXPECT_EQ(parse_http_method("GE T"), std::nullopt);
}

}  // namespace
}  // namespace kelo::connectors

namespace kelo::connectors {
namespace {

// A raw socket peer: captures one request head and answers 200.
TEST(HttpPost, NoBodyTemplateSendsNoBodyAndNoContentHeaders) {
  // The address is value-initialised, so its port is 0 and the kernel picks one; getsockname reads
  // the chosen port back.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string head;
  // Accepts one connection and reads until the blank line ending the head, at most 100 reads with
  // a 5 s receive timeout. It then answers 200 and closes. head is only read after join, which
  // orders the accesses.
  std::thread peer([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (int i = 0; i < 100 && head.find("\r\n\r\n") == std::string::npos; ++i) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // sizeof counts the terminating NUL, hence the - 1 when sending.
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(c);
  });
  Project p("hpraw");
  std::vector<events::Event> in;
  in.push_back(events::Event::create("s", events::ResponseReady{}, "a"));
  auto run = run_post(p, "{type: http_post, url: 'http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x'}",
                      std::move(in), 1);
  peer.join();
  ::close(lfd);
  ASSERT_EQ(run.outcomes.size(), 1u);
  EXPECT_EQ(reason_of(*run.outcomes[0]), "dispatched 200");
  EXPECT_TRUE(head.starts_with("POST /x HTTP/1.1\r\n")) << head;
  // Header names are case-insensitive, so the head is lower-cased before the search.
  std::string lower = head;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(lower.find("content-length"), std::string::npos) << head;
  EXPECT_EQ(lower.find("content-type"), std::string::npos) << head;
}

}  // namespace
}  // namespace kelo::connectors
