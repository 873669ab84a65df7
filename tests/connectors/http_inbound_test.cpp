/*
 * Runs a real HTTP inbound connector on a loopback port and drives it with httplib clients, raw
 * sockets and hand-built byte streams. Each test starts a listener through `start`, which wraps
 * the connector and its handle in a `Running` whose destructor stops the server. Accepted bodies
 * are checked by reading the events published on the project's bus. Refused requests are checked
 * by status and exact JSON body. Later tests send pipelined and oddly framed requests over one raw
 * connection and check that each one is answered in order, or that the connection is closed before
 * anything is published.
 */
#include "connectors/http_inbound.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include "events/event_kind.hpp"
#include "events_bus/fake_store.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform_httpserver/raw_client.hpp"
#include "support.hpp"

namespace kelo::connectors {
namespace {

using testing::Project;

// Keeps a started connector alive together with its handle and the port it actually bound.
// Destroying one cancels the stop token and waits for the task, so resetting the pointer frees the
// port; `BuildAndStartErrors` relies on this.
struct Running {
  std::unique_ptr<HttpInboundConnector> conn;
  ConnectorHandle handle;
  std::uint16_t port;
  ~Running() {
    handle.stop.cancel();
    (void)handle.task.join();
  }
};

// Builds the connector from inline YAML and starts it under `name`, which becomes the event source
// and connector name. It records a non-fatal failure and returns nullptr if build or start fails,
// so each caller must `ASSERT_TRUE` the result. With `port: 0` the OS picks the port, and
// `bound_port()` reports it.
std::unique_ptr<Running> start(const std::string& yaml, const StartContext& ctx, const std::string& name = "hook") {
  auto c = http_inbound_build(testing::yaml_of(yaml));
  EXPECT_TRUE(c) << (c ? "" : c.error()->text());
  if (!c) return nullptr;
  auto h = (*c)->start(name, ctx);
  EXPECT_TRUE(h) << (h ? "" : h.error().text());
  if (!h) return nullptr;
  std::uint16_t port = (*c)->bound_port();
  return std::unique_ptr<Running>(new Running{std::move(*c), std::move(*h), port});
}

struct Answer {
  int status;
  std::string body;
};

// Sends one POST with a 5-second read timeout. When no response arrives, it returns status -1 and
// httplib's error text as the body, so a transport failure shows up in the status assertion rather
// than throwing.
Answer post(std::uint16_t port, const std::string& path, const std::string& body, httplib::Headers headers = {}) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(5, 0);
  auto r = cli.Post(path, headers, body, "application/json");
  if (!r) return {-1, httplib::to_string(r.error())};
  return {r->status, r->body};
}

// Builds the lowercase hex HMAC-SHA256 of `body` under `key`, in the form the hmac auth case
// expects after its prefix.
std::string hmac_hex(const std::string& key, const std::string& body) {
  return crypto::to_hex(crypto::hmac_sha256(key, body));
}

// Each accepted POST must answer 200 with an empty body and publish two events in order: a user
// message and then a pipeline request. Both events share one correlation id.
TEST(HttpInbound, PublishesMessageAndPipelineRequest) {
  Project p("hin");
  auto sub = p.bus->subscribe();
  auto r = start("{type: http_inbound, port: 0, pipeline: triage, extract: {stream_id: $.id, content: $.text, "
                 "correlation_id: $.cid}}",
                 p.ctx());
  ASSERT_TRUE(r);
  struct Case {
    std::string body;
    std::string stream, content;
    // The second case sends a braced, uppercase id and expects it back lowercase without braces.
    // "abc" does not parse as an id, so the connector makes a fresh one, like a body with no `cid`
    // at all.
    std::optional<std::string> corr;  // expected correlation text; nullopt: a fresh one
  } cases[] = {
      {R"({"id": "s-1", "text": "hello"})", "s-1", "hello", std::nullopt},
      {R"({"id": 42, "text": {"b": 1}, "cid": "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"})", "42", "{\"b\":1}",
       "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {R"({"id": "s", "text": "t", "cid": "abc"})", "s", "t", std::nullopt},
  };
  for (const auto& c : cases) {
    Answer a = post(r->port, "/", c.body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "");
    // Takes exactly two events per request, so any extra publication would be read by the next
    // iteration and fail it.
    auto got = testing::take(sub, 2);
    ASSERT_EQ(got.size(), 2u);
    const auto* m = got[0]->kind.get_if<events::UserMessageReceived>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->content, llm::Message::user(c.content));
    EXPECT_EQ(m->connector, "hook");
    EXPECT_EQ(got[0]->stream_id, c.stream);
    EXPECT_EQ(got[0]->source, "hook");
    const auto* req = got[1]->kind.get_if<events::PipelineRequested>();
    ASSERT_NE(req, nullptr);
    // The pipeline's inputs always hold the extracted content under the key "message".
    EXPECT_EQ(req->inputs, (std::map<std::string, std::string>{{"message", c.content}}));
    EXPECT_EQ(got[0]->correlation_id, got[1]->correlation_id);
    ASSERT_TRUE(got[0]->correlation_id);
    if (c.corr) {
      EXPECT_EQ(got[0]->correlation_id->to_string(), *c.corr);
    }
  }
}

// Covers the status and body of each refusal: invalid JSON, failed extraction, wrong path, wrong
// method, oversized bodies and the nesting cap.
TEST(HttpInbound, RefusalsAndRoutes) {
  Project p("hin2");
  auto r = start("{type: http_inbound, port: 0, path: /hook, extract: {stream_id: $.id, content: $.text}}", p.ctx());
  ASSERT_TRUE(r);
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"/hook", "", 400, ""},  // the parser's message is checked by prefix below
      {"/hook", "{} x", 400, ""},
      {"/hook", R"({"text": "t"})", 400, R"({"error":"extract_failed","detail":"extract.stream_id: no match"})"},
      {"/hook", R"({"id": null})", 400, R"({"error":"extract_failed","detail":"extract.stream_id: value is null"})"},
      {"/hook", R"({"id": "s"})", 400, R"({"error":"extract_failed","detail":"extract.content: no match"})"},
      {"/hook/", R"({"id": "s", "text": "t"})", 404, ""},
      {"/ho%6Fk", R"({"id": "s", "text": "t"})", 404, ""},
      {"/other", R"({"id": "s", "text": "t"})", 404, ""},
      {"/hook?x=1", R"({"id": "s", "text": "t"})", 200, ""},
  };
  for (const auto& c : cases) {
    Answer a = post(r->port, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    // For invalid JSON, only the error prefix is compared, because the detail comes from the JSON
    // parser's own message.
    if (c.status == 400 && c.answer.empty()) {
      EXPECT_TRUE(a.body.starts_with(R"({"error":"invalid_json","detail":")")) << a.body;
    } else {
      EXPECT_EQ(a.body, c.answer) << c.body;
    }
  }
  // Nesting: 127 levels pass, 128 are refused as invalid JSON.
  auto nested = [](int arrays) {
    // The outer object is one level, so `nested(126)` has 127 levels and `nested(127)` has 128.
    // These are the two sides of the limit named above.
    return R"({"id": "s", "text": "t", "x": )" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_EQ(post(r->port, "/hook", nested(126)).status, 200);
  Answer deep = post(r->port, "/hook", nested(127));
  EXPECT_EQ(deep.status, 400);
  EXPECT_TRUE(deep.body.starts_with(R"({"error":"invalid_json")")) << deep.body;

  httplib::Client cli("127.0.0.1", r->port);
  auto g = cli.Get("/hook");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 405);
  // A GET on the configured path is 405, not 404, and the Allow header names POST as the only
  // method.
  EXPECT_EQ(g->get_header_value("Allow"), "POST");
  // Bodies are capped at 2 MiB.
  std::string big = "{\"id\": \"s\", \"text\": \"" + std::string(kInboundBodyLimit - 23, 'a') + "\"}";
  ASSERT_EQ(big.size(), kInboundBodyLimit);
  EXPECT_EQ(post(r->port, "/hook", big).status, 200);
  Answer over = post(r->port, "/hook", big + " ");
  EXPECT_EQ(over.status, 413);
  // The 413 body is plain text rather than the JSON error shape.
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  // A chunked body is held to the same limit.
  httplib::Client chunked("127.0.0.1", r->port);
  std::size_t sent = 0;
  // Streams 64 KiB pieces until twice the limit has been offered. The server may close the
  // connection before all of it is sent, so the client may get no response; the 413 is only
  // checked when a response does arrive.
  auto res = chunked.Post(
      "/hook", [&](std::size_t, httplib::DataSink& sink) {
        std::string piece(65536, 'a');
        if (sent >= 2 * kInboundBodyLimit) {
          sink.done();
          return true;
        }
        sent += piece.size();
        return sink.write(piece.data(), piece.size());
      },
      "application/json");
  if (res) {
    EXPECT_EQ(res->status, 413);
  }
  // A form-typed body above 8 KiB still reaches the handler.
  Answer form = post(r->port, "/hook", std::string(10000, ' ') + R"({"id": "s", "text": "t"})",
                     {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(form.status, 200) << form.body;
}

// Runs a bearer-token listener and an HMAC listener side by side, each under its own name, and
// sends every case to one of them.
TEST(HttpInbound, Authentication) {
  Project p("hin3");
  auto bearer = start("{type: http_inbound, port: 0, auth: {type: bearer, token: s3cret}, extract: {stream_id: $.id, "
                      "content: $.text}}",
                      p.ctx(), "b");
  auto hmac = start("{type: http_inbound, port: 0, auth: {type: hmac, header: X-Signature, secret: k3y, prefix: "
                    "sha256=}, extract: {stream_id: $.id, content: $.text}}",
                    p.ctx(), "h");
  ASSERT_TRUE(bearer && hmac);
  const std::string body = R"({"id": "s", "text": "t"})";
  const std::string bearer_refused = R"({"error":"unauthorized","detail":"bearer token missing or invalid"})";
  const std::string hmac_refused = R"({"error":"unauthorized","detail":"invalid HMAC signature in header 'X-Signature'"})";
  std::string sig = "sha256=" + hmac_hex("k3y", body);
  // Uppercases the whole signature and then restores the 7-character "sha256=" prefix. Only the
  // hex digits change case, and that case is expected to be refused, so the digest comparison is
  // case-sensitive.
  std::string upper = sig;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.replace(0, 7, "sha256=");
  struct Case {
    const Running* server;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {bearer.get(), {{"Authorization", "Bearer s3cret"}}, body, 200, ""},
      {bearer.get(), {{"authorization", "Bearer s3cret"}}, body, 200, ""},
      {bearer.get(), {{"Authorization", "s3cret"}}, body, 401, bearer_refused},
      {bearer.get(), {{"Authorization", "bearer s3cret"}}, body, 401, bearer_refused},
      {bearer.get(), {{"Authorization", "Bearer s3cre"}}, body, 401, bearer_refused},
      {bearer.get(), {}, body, 401, bearer_refused},
      {bearer.get(), {}, "not json", 401, bearer_refused},  // authentication comes first
      {hmac.get(), {{"x-signature", sig}}, body, 200, ""},
      {hmac.get(), {{"X-Signature", upper}}, body, 401, hmac_refused},
      {hmac.get(), {{"X-Signature", sig}}, body + " ", 401, hmac_refused},
      {hmac.get(), {}, body, 401, hmac_refused},
  };
  for (const auto& c : cases) {
    Answer a = post(c.server->port, "/", c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
    EXPECT_EQ(a.body, c.answer);
  }
}

// A bus over a fake store whose appends fail shows that a publish error becomes a 500 with the
// store's error text in the detail.
TEST(HttpInbound, PublishFailureAnswers500) {
  auto store = std::make_shared<kelo::testing::FakeStore>();
  auto bus = std::make_shared<events::EventBus>(store);
  store->fail_appends(true);
  auto r = start("{type: http_inbound, port: 0, extract: {stream_id: $.id, content: $.text}}",
                 StartContext{"/", bus, nullptr});
  ASSERT_TRUE(r);
  Answer a = post(r->port, "/", R"({"id": "s", "text": "t"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"publish_failed","detail":"connection error: append refused"})");
}

TEST(HttpInbound, BuildAndStartErrors) {
  Project p("hin4");
  // All three paths in this config are invalid, but the error names `stream_id`, so that field is
  // checked first and its failure is the one reported.
  auto bad_q = http_inbound_build(
      testing::yaml_of("{type: http_inbound, port: 1, extract: {stream_id: '$.[', content: '$.[', correlation_id: x}}"));
  ASSERT_FALSE(bad_q);
  EXPECT_TRUE(bad_q.error()->text().starts_with("invalid configuration: extract.stream_id: invalid JSONPath '$.[': "));
  auto bad_user = http_inbound_build(
      testing::yaml_of("{type: http_inbound, port: 1, extract: {stream_id: $.a, content: $.b, user: nope}}"));
  ASSERT_FALSE(bad_user);
  EXPECT_TRUE(bad_user.error()->text().starts_with("invalid configuration: extract.user: invalid JSONPath 'nope': "));

  // These hosts build fine and fail only at start. A name and an unbracketed IPv6 literal are both
  // rejected as socket-address syntax, while `[::1]` further down is accepted.
  for (const char* host : {"localhost", "::1"}) {
    auto c = http_inbound_build(testing::yaml_of(std::string("{type: http_inbound, host: '") + host +
                                                 "', port: 8080, extract: {stream_id: $.a, content: $.b}}"));
    ASSERT_TRUE(c);
    auto h = (*c)->start("x", p.ctx());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), std::string("invalid configuration: invalid host/port '") + host +
                                    ":8080': invalid socket address syntax");
  }

  auto first = start("{type: http_inbound, port: 0, extract: {stream_id: $.id, content: $.text}}", p.ctx());
  ASSERT_TRUE(first);
  // Reuses the first listener's port, so start fails with a Bind error and the OS message, and the
  // first listener stays up.
  auto second = http_inbound_build(testing::yaml_of("{type: http_inbound, port: " + std::to_string(first->port) +
                                                    ", extract: {stream_id: $.id, content: $.text}}"));
  ASSERT_TRUE(second);
  auto h = (*second)->start("y", p.ctx());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), ConnectorError::Kind::Bind);
  EXPECT_EQ(h.error().text(), "failed to bind listener on 127.0.0.1:" + std::to_string(first->port) +
                                  ": Address already in use (os error 98)");
  EXPECT_EQ(post(first->port, "/", R"({"id": "s", "text": "t"})").status, 200);  // the first keeps serving

  auto v6 = start("{type: http_inbound, host: '[::1]', port: 0, extract: {stream_id: $.id, content: $.text}}", p.ctx());
  ASSERT_TRUE(v6);
  // After a stop the port is free again.
  std::uint16_t port = first->port;
  // Resetting runs the `Running` destructor, which stops the server and joins its task. A new
  // connector can then bind the same port.
  first.reset();
  auto again = http_inbound_build(testing::yaml_of("{type: http_inbound, port: " + std::to_string(port) +
                                                   ", extract: {stream_id: $.id, content: $.text}}"));
  ASSERT_TRUE(again);
  auto h2 = (*again)->start("z", p.ctx());
  ASSERT_TRUE(h2) << h2.error().text();
  // The task's join result must be a success after a plain cancel.
  h2->stop.cancel();
  EXPECT_TRUE(h2->task.join());
}

// Keeps 24 connections busy with half-sent request lines and checks that a complete POST from a
// new client is still answered within its 3-second read timeout.
TEST(HttpInbound, SlowClientsDoNotHoldUpOthers) {
  Project p("hin-slow");
  auto r = start("{type: http_inbound, port: 0, extract: {stream_id: $.id, content: $.text}}", p.ctx());
  ASSERT_TRUE(r);
  // More connections than a small worker pool has threads, each dripping a request line.
  std::vector<int> slow;
  for (int i = 0; i < 24; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(r->port);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::send(fd, "P", 1, MSG_NOSIGNAL), 1);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    // The line is 16 bytes long, so `i % 16` sends one byte of it per tick, in a cycle. Each
    // connection receives a byte every 200 ms for at most 60 ticks, or until `done` is set.
    const char* line = "OST / HTTP/1.1\r\n";
    for (int i = 0; i < 60 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (int fd : slow) (void)::send(fd, line + (i % 16), 1, MSG_NOSIGNAL);
    }
  });
  // Gives the dripping connections time to occupy the server before the real client connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  httplib::Client cli("127.0.0.1", r->port);
  cli.set_read_timeout(3, 0);
  auto res = cli.Post("/", R"({"id": "s", "text": "t"})", "application/json");
  done = true;
  drip.join();
  // The fds are closed only after the drip thread has joined, so no send reaches a closed
  // descriptor.
  for (int fd : slow) ::close(fd);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
}

// Sends seven requests in one write on one connection. The refusal and the wrong-path and
// wrong-method answers do not break the stream: the server must skip both the Content-Length body
// of the GET and the chunked body to `/x` to stay aligned with the next request.
TEST(HttpInbound, PipelinedRequestsAreEachHandledAndAnsweredInOrder) {
  Project p("hin-pipe");
  auto sub = p.bus->subscribe();
  auto r = start("{type: http_inbound, port: 0, path: /in, pipeline: triage, extract: {stream_id: $.id, content: $.text}}",
                 p.ctx());
  ASSERT_TRUE(r);
  kelo::testing::RawConnection conn(r->port);
  ASSERT_TRUE(conn.ok());
  // Requests in one write: two accepted, a refusal, a wrong path, a wrong method and a wrong path
  // with a chunked body (neither body is read), and one more accepted.
  using kelo::testing::post_request;
  const std::string get_with_body = "GET /in HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}";
  const std::string chunked_elsewhere =
      "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
  ASSERT_TRUE(conn.send_all(post_request("/in", R"({"id": "p-1", "text": "one"})") +
                            post_request("/in", R"({"id": "p-2", "text": "two"})") +
                            post_request("/in", R"({"text": "no id"})") + post_request("/else", "{}") + get_with_body +
                            chunked_elsewhere + post_request("/in", R"({"id": "p-3", "text": "three"})")));
  // One status per request, in the order sent; a 400 for a failed extraction keeps the connection
  // open.
  const int statuses[] = {200, 200, 400, 404, 405, 404, 200};
  for (int expected : statuses) {
    auto answer = conn.next();
    ASSERT_TRUE(answer) << "no answer where " << expected << " was due";
    EXPECT_EQ(answer->status, expected) << answer->head;
  }
  // Each accepted one published its message and request, in the order sent.
  auto got = testing::take(sub, 6);
  ASSERT_EQ(got.size(), 6u);
  // Only the three accepted requests publish, two events each, so each stream id appears twice in
  // a row.
  const char* streams[] = {"p-1", "p-1", "p-2", "p-2", "p-3", "p-3"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(got[i]->stream_id, streams[i]) << i;
    // Events alternate by kind tag: an even index is the message and an odd index is the pipeline
    // request.
    EXPECT_EQ(got[i]->kind.kind_tag(), i % 2 == 0 ? "user_message_received" : "pipeline_requested") << i;
  }
}

// Request smuggling: a request A whose framing two readers could take differently, then in the
// same write a request B whose body is a whole request C. A is answered 400 and the connection
// closes: neither B nor C (nor A) is ever handled.
TEST(HttpInbound, AmbiguousFramingIsRefusedAndClosesTheConnection) {
  using kelo::testing::post_request;
  // `a_body` is 24 bytes, so `n` is "24" and `hex` is "18". The cases use these values to state
  // A's length correctly or to contradict it.
  const std::string a_body = R"({"id": "A", "text": "a"})";
  const std::string c = post_request("/in", R"({"id": "C", "text": "smuggled"})");
  // B's body is the full text of request C, so if A's framing were misread, C could be parsed as a
  // request of its own.
  const std::string b = post_request("/in", c);
  const std::string n = std::to_string(a_body.size());
  const std::string head = "POST /in HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string hex = fmt::format("{:x}", a_body.size());
  struct Case {
    const char* what;
    std::string a;
  } cases[] = {
      {"two lengths, the larger first", head + "Content-Length: 60\r\nContent-Length: " + n + "\r\n\r\n" + a_body},
      {"two lengths, the smaller second", head + "Content-Length: " + n + "\r\nContent-Length: 3\r\n\r\n" + a_body},
      {"a list of differing lengths", head + "Content-Length: " + n + ", 60\r\n\r\n" + a_body},
      {"a signed length", head + "Content-Length: +" + n + "\r\n\r\n" + a_body},
      {"a length with junk", head + "Content-Length: " + n + "x\r\n\r\n" + a_body},
      {"a length beyond 64 bits", head + "Content-Length: 18446744073709551617\r\n\r\n" + a_body},
      {"a length beside chunked", head + "Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n\r\n" + a_body},
      {"chunked beside a length", head + "Transfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n\r\n" + a_body},
      {"a coding after chunked", head + "Transfer-Encoding: chunked, gzip\r\n\r\n" + hex + "\r\n" + a_body + "\r\n0\r\n\r\n"},
      {"a coding before chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + hex + "\r\n" + a_body + "\r\n0\r\n\r\n"},
      {"chunked twice", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + "0\r\n\r\n"},
      {"identity", head + "Transfer-Encoding: identity\r\nContent-Length: " + n + "\r\n\r\n" + a_body},
      {"chunked in HTTP/1.0", "POST /in HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + hex + "\r\n" +
                                  a_body + "\r\n0\r\n\r\n"},
      {"a head of bare LF lines", "POST /in HTTP/1.1\nHost: h\nContent-Length: " + n + "\n\n" + a_body},
      {"one field line ended by bare LF", head + "X-A: 1\nContent-Length: " + n + "\r\n\r\n" + a_body},
      {"a bare LF ending the head", head + "Content-Length: " + n + "\r\n\n" + a_body},
      {"a bare CR in a value", head + "X-A: 1\r2\r\nContent-Length: " + n + "\r\n\r\n" + a_body},
      {"a space before the colon", head + "Content-Length : " + n + "\r\n\r\n" + a_body},
      {"a folded field line", head + "Content-Length: " + n + "\r\nX-A: 1\r\n 2\r\n\r\n" + a_body},
      {"a field line without a colon", head + "Content-Length " + n + "\r\n\r\n" + a_body},
      {"a request line with two spaces", "POST  /in HTTP/1.1\r\nHost: h\r\nContent-Length: " + n + "\r\n\r\n" + a_body},
      {"a trailer ended by bare LF", chunked + hex + "\r\n" + a_body + "\r\n0\r\nX-T: 1\n\r\n"},
      {"the last line ended by bare LF", chunked + hex + "\r\n" + a_body + "\r\n0\r\n\n"},
      {"a size line ended by bare LF", chunked + hex + "\n" + a_body + "\r\n0\r\n\r\n"},
      {"chunk data ended by bare LF", chunked + hex + "\r\n" + a_body + "\n0\r\n\r\n"},
      {"chunk data longer than its size", chunked + "2\r\n" + a_body + "\r\n0\r\n\r\n"},
      {"a size with 0x", chunked + "0x" + hex + "\r\n" + a_body + "\r\n0\r\n\r\n"},
      {"a signed size", chunked + "+" + hex + "\r\n" + a_body + "\r\n0\r\n\r\n"},
      {"a size after a space", chunked + " " + hex + "\r\n" + a_body + "\r\n0\r\n\r\n"},
      {"a size before a space", chunked + hex + " \r\n" + a_body + "\r\n0\r\n\r\n"},
      {"an empty size", chunked + "\r\n" + a_body + "\r\n0\r\n\r\n"},
      {"a size beyond 60 bits", chunked + "10000000000000000" + hex + "\r\n" + a_body + "\r\n0\r\n\r\n"},
      {"an extension without a name", chunked + hex + ";\r\n" + a_body + "\r\n0\r\n\r\n"},
      {"an extension without a value", chunked + hex + ";a=\r\n" + a_body + "\r\n0\r\n\r\n"},
      {"an unclosed quoted extension", chunked + hex + ";a=\"x\r\n" + a_body + "\r\n0\r\n\r\n"},
      {"an extension ended by bare LF", chunked + hex + ";a=1\n" + a_body + "\r\n0\r\n\r\n"},
      {"a NUL in an extension", chunked + hex + ";a" + std::string(1, '\0') + "\r\n" + a_body + "\r\n0\r\n\r\n"},
      {"a trailer without a colon", chunked + hex + "\r\n" + a_body + "\r\n0\r\nX-T 1\r\n\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case gets a fresh project and listener, so the empty-store check at the end only sees
    // what this case published.
    Project p("hin-smuggle");
    auto r = start("{type: http_inbound, port: 0, path: /in, pipeline: triage, extract: {stream_id: $.id, content: $.text}}",
                   p.ctx());
    ASSERT_TRUE(r);
    {
      kelo::testing::RawConnection conn(r->port);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn.send_all(k.a + b));
      auto answer = conn.next();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 400) << answer->head;
      // The refusal must announce that the connection will close, and the peer must then actually
      // close it.
      EXPECT_NE(answer->head.find("Connection: close\r\n"), std::string::npos) << answer->head;
      // Nothing more is answered: the connection ends (bounded wait).
      EXPECT_TRUE(conn.closed_by_peer(20000));
    }
    // No stream exists in the store, so neither A, B nor C published anything.
    auto streams = p.store->list_streams();
    ASSERT_TRUE(streams);
    EXPECT_TRUE(streams->empty()) << streams->front().first;
  }
}

// Framings that are unusual but unambiguous keep working, and the connection with them.
TEST(HttpInbound, WellFramedUnusualRequestsAreServedAndPipelined) {
  Project p("hin-framed");
  auto sub = p.bus->subscribe();
  auto r = start("{type: http_inbound, port: 0, path: /in, pipeline: triage, extract: {stream_id: $.id, content: $.text}}",
                 p.ctx());
  ASSERT_TRUE(r);
  // For a single-digit `i`, each body is 26 bytes: length "26" and hex size "1a".
  auto body = [](int i) { return fmt::format(R"({{"id": "f-{}", "text": "t"}})", i); };
  auto hex = [&](int i) { return fmt::format("{:x}", body(i).size()); };
  auto len = [&](int i) { return std::to_string(body(i).size()); };
  const std::string head = "POST /in HTTP/1.1\r\nHost: h\r\n";
  const std::string burst =
      // The same length twice, and as a list.
      head + "Content-Length: " + len(1) + "\r\nContent-Length: " + len(1) + "\r\n\r\n" + body(1) +
      head + "Content-Length: " + len(2) + " , " + len(2) + "\r\n\r\n" + body(2) +
      // An empty line before the request line; names and "chunked" in any case.
      "\r\n" + head + "transfer-encoding: Chunked\r\n\r\n" + hex(3) + "\r\n" + body(3) + "\r\n0\r\n\r\n" +
      // Extensions: spaces around ";" and "=", a bare name, a quoted value with an escaped quote.
      head + "Transfer-Encoding:  chunked \r\n\r\n" + hex(4) + " ; a = 1 ;b;c=\"q \\\" ;\"\r\n" + body(4) +
      "\r\n0;z\r\n\r\n" +
      // A length with a leading zero, an empty field value.
      head + "Content-Length: 0" + len(5) + "\r\nX-Empty:\r\n\r\n" + body(5) +
      // A size with many leading zeros, two chunks.
      head + "Transfer-Encoding: chunked\r\n\r\n" + "0000000000000000000001\r\n" + body(6).substr(0, 1) + "\r\n" +
      fmt::format("{:x}", body(6).size() - 1) + "\r\n" + body(6).substr(1) + "\r\n0\r\n\r\n";
  kelo::testing::RawConnection conn(r->port);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.send_all(burst));
  for (int i = 1; i <= 6; ++i) {
    auto answer = conn.next();
    ASSERT_TRUE(answer) << "no answer for f-" << i;
    EXPECT_EQ(answer->status, 200) << "f-" << i << ": " << answer->head << answer->body;
  }
  auto got = testing::take(sub, 12);
  ASSERT_EQ(got.size(), 12u);
  // Index 2*i-1 is the second event of item i's pair. Both events carry the same stream id, so
  // this checks that the six items kept their order.
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(got[static_cast<std::size_t>(2 * i - 1)]->stream_id, fmt::format("f-{}", i));
}

}  // namespace
}  // namespace kelo::connectors
