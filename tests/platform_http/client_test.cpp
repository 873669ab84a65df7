#include "platform/http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/task/task.hpp"
#include "platform_http/stub_server.hpp"

namespace kelo::http {
namespace {

using kelo::testing::Canned;
using kelo::testing::closed_port;
using kelo::testing::RawServer;
using kelo::testing::StubServer;
using namespace std::chrono_literals;

template <typename F>
Client make_client(F&& set) {
  ClientOptions o;
  set(o);
  auto c = Client::build(std::move(o));
  EXPECT_TRUE(c.has_value());
  return *c;
}
Client make_client() {
  return make_client([](ClientOptions&) {});
}

TEST(HttpClient, PostSendsHeadersInOrderAndReturnsTheResponse) {
  RawServer raw("HTTP/1.1 201 Created\r\nX-Reply: yes\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  Client c = make_client();
  Request r;
  r.method = "POST";
  r.url = raw.url("/v1//chat/completions");
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer ", true}, {"X-Empty", ""}};
  r.body = R"({"a":1})";
  auto resp = c.send(r);
  ASSERT_TRUE(resp.has_value()) << resp.error().description();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(resp->header("x-reply").value_or(""), "yes");
  ASSERT_EQ(raw.requests().size(), 1u);
  const std::string wire = raw.requests()[0];
  std::string port = std::to_string(raw.port());
  EXPECT_EQ(wire,
            "POST /v1//chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                "\r\nAccept: */*\r\nContent-Type: application/json\r\nAuthorization: Bearer \r\n"
                "X-Empty:\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
}

TEST(HttpClient, BodyWithoutContentTypeIsNotLabelledAndLargeBodiesDoNotWaitForContinue) {
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  Client c = make_client();
  Request r;
  r.method = "PUT";
  r.url = raw.url("/big");
  r.body = std::string(1100000, 'x');
  auto resp = c.send(r);
  ASSERT_TRUE(resp.has_value()) << resp.error().description();
  // No wait for "100 Continue": the request carries no Expect header (a time bound would only
  // measure the machine's load).
  const std::string wire = raw.requests().at(0);
  EXPECT_TRUE(wire.starts_with("PUT /big HTTP/1.1\r\n"));
  EXPECT_EQ(wire.find("Content-Type"), std::string::npos);
  EXPECT_EQ(wire.find("Expect"), std::string::npos);
  EXPECT_EQ(wire.size(), wire.find("\r\n\r\n") + 4 + 1100000);
}

TEST(HttpClient, RefusesWhatCannotBeBuiltAndSendsNothing) {
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  std::string ok = raw.url("/x");
  std::string hostport = "127.0.0.1:" + std::to_string(raw.port());
  struct Case {
    std::string url;
    std::vector<Header> headers;
    std::string method;
    std::string description;
  };
  std::vector<Case> cases = {
      {"ftp://" + hostport + "/x", {}, "GET", "builder error for url (ftp://" + hostport + "/x)"},
      {"file:///etc/passwd", {}, "GET", "builder error for url (file:///etc/passwd)"},
      {hostport + "/x", {}, "GET", "builder error"},
      {"", {}, "GET", "builder error"},
      {"http://" + hostport + "/a\nb", {}, "GET", "builder error"},
      {ok, {{"X-Api-Key", "abc\r\nX-Injected: 1"}}, "GET", "builder error"},
      {ok, {{"Authorization", "Bearer k\n"}}, "GET", "builder error"},
      {ok, {{"X-A", std::string("a\x01") + "b"}}, "GET", "builder error"},
      {ok, {{"X-A", "a\x7f"}}, "GET", "builder error"},
      {ok, {{"Bad Name", "v"}}, "GET", "builder error"},
      {ok, {{"X-A:", "v"}}, "GET", "builder error"},
      {ok, {{"", "v"}}, "GET", "builder error"},
      {ok, {}, "GE T", "builder error"},
  };
  Client c = make_client();
  for (const auto& k : cases) {
    Request r;
    r.method = k.method;
    r.url = k.url;
    r.headers = k.headers;
    auto resp = c.send(r);
    ASSERT_FALSE(resp.has_value()) << k.url;
    EXPECT_EQ(resp.error().kind, ErrorKind::Builder) << k.url;
    EXPECT_EQ(resp.error().description(), k.description) << k.url;
  }
  // A tab is allowed inside a value.
  Request r;
  r.url = ok;
  r.headers = {{"X-A", "a\tb"}};
  EXPECT_TRUE(c.send(r).has_value());
  ASSERT_EQ(raw.requests().size(), 1u);
  EXPECT_NE(raw.requests()[0].find("X-A: a\tb\r\n"), std::string::npos);
}

// A peer that answers something other than HTTP failed the exchange: the request was built and sent.
TEST(HttpClient, ReplyThatIsNotHttpIsASendingError) {
  const std::vector<std::pair<std::string, std::string>> replies = {
      {"garbage text", "hello, this is not HTTP\r\n\r\n"},
      {"unknown version", "HTTP/7.3 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"binary bytes", std::string("\x00\x01\x02\xff\xfe\x80\r\n\r\n\x1b\x00", 12)},
  };
  Client c = make_client();
  for (const auto& [name, reply] : replies) {
    SCOPED_TRACE(name);
    RawServer raw(reply);
    Request r;
    r.url = raw.url("/v1/chat/completions");
    auto resp = c.send(r);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind, ErrorKind::Request);
    EXPECT_EQ(resp.error().description(), "error sending request for url (" + r.url + ")");
    EXPECT_EQ(resp.error().failure, Failure::NotHttp);
    EXPECT_TRUE(resp.error().reason().starts_with("127.0.0.1 port " + std::to_string(raw.port()) +
                                                  " answered with something that is not HTTP ("))
        << resp.error().reason();
    EXPECT_EQ(raw.requests().size(), 1u);
  }
}

TEST(HttpClient, ConnectionRefusedNamesTheStageAndMasksThePassword) {
  int port = closed_port();
  Client c = make_client();
  Request r;
  r.url = "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/v1/x";
  auto resp = c.send(r);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ErrorKind::Request);
  EXPECT_FALSE(resp.error().timed_out);
  EXPECT_EQ(resp.error().description(),
            "error sending request for url (http://user:***@127.0.0.1:" + std::to_string(port) + "/v1/x)");
  // The cause stays apart from the description, in words of its own.
  EXPECT_EQ(resp.error().failure, Failure::ConnectionRefused);
  EXPECT_EQ(resp.error().reason(), "connection refused by 127.0.0.1 port " + std::to_string(port));
}

TEST(HttpClient, UnresolvableHostIsANameResolutionFailure) {
  // A label longer than 63 characters: the resolver refuses it without asking the network.
  const std::string host = std::string(70, 'a') + ".invalid";
  Request r;
  r.url = "http://" + host + "/v1";
  auto resp = make_client().send(r);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ErrorKind::Request);
  EXPECT_EQ(resp.error().failure, Failure::NameResolution);
  EXPECT_EQ(resp.error().reason(), "the host name '" + host + "' does not resolve");
  EXPECT_EQ(resp.error().description(), "error sending request for url (http://" + host + "/v1)");
}

TEST(HttpClient, MaskUrl) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto [in, out] : std::vector<Case>{
           {"http://u:p@h/x", "http://u:***@h/x"},
           {"https://u:p:q@h:8/x?y=1", "https://u:***@h:8/x?y=1"},
           {"http://u@h/x", "http://u@h/x"},
           {"http://h/x@y", "http://h/x@y"},
           {"http://a:b@c@h/", "http://a:***@h/"},
           {"no scheme", "no scheme"},
       })
    EXPECT_EQ(mask_url(in), out) << in;
}

TEST(HttpClient, TimeOutBeforeTheHeadIsASendingError) {
  StubServer s;
  s.on("/slow", Canned::ok("late").delayed(3000));
  Client c = make_client([&](ClientOptions& o) { o.timeout = 200ms; });
  Request r;
  r.url = s.url("/slow");
  auto t0 = std::chrono::steady_clock::now();
  auto resp = c.send(r);
  ASSERT_FALSE(resp.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(resp.error().kind, ErrorKind::Request);
  EXPECT_TRUE(resp.error().timed_out);
  EXPECT_FALSE(resp.error().status.has_value());
  EXPECT_EQ(resp.error().description(), "error sending request for url (" + s.url("/slow") + ")");
  EXPECT_EQ(resp.error().failure, Failure::Timeout);
  EXPECT_TRUE(resp.error().reason().starts_with("no complete answer from 127.0.0.1 port ")) << resp.error().reason();
}

TEST(HttpClient, TimeOutWhileReadingTheBodyIsABodyError) {
  StubServer s;
  s.on("/stall", Canned::ok(std::string(64, 'b')).stalled(3000));
  Client c = make_client([&](ClientOptions& o) { o.timeout = 300ms; });
  Request r;
  r.url = s.url("/stall");
  auto resp = c.send(r);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ErrorKind::Body);
  EXPECT_TRUE(resp.error().timed_out);
  EXPECT_EQ(resp.error().status, std::optional<uint16_t>(200));
  EXPECT_EQ(resp.error().description(), "request or response body error");
}

TEST(HttpClient, ConnectTimeOut) {
  // A listener whose one-slot queue is already full never completes further handshakes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  Client c = make_client([&](ClientOptions& o) { o.timeout = 10s; o.connect_timeout = 300ms; });
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  auto t0 = std::chrono::steady_clock::now();
  auto resp = c.send(r);
  auto took = std::chrono::steady_clock::now() - t0;
  for (int f : fillers) ::close(f);
  ::close(fd);
  ASSERT_FALSE(resp.has_value());
  EXPECT_LT(took, 5s);
  EXPECT_EQ(resp.error().kind, ErrorKind::Request);
  EXPECT_TRUE(resp.error().timed_out);
  EXPECT_EQ(resp.error().failure, Failure::ConnectTimeout);
  EXPECT_EQ(resp.error().reason(),
            "no connection to 127.0.0.1 port " + std::to_string(ntohs(a.sin_port)) + " within the connect time-out");
}

TEST(HttpClient, CancellationAbandonsTheCallPromptly) {
  StubServer s;
  s.on("/slow", Canned::ok("late").delayed(5000));
  s.on("/stall", Canned::ok(std::string(64, 'b')).stalled(5000));
  Client c = make_client();
  for (std::string path : {"/slow", "/stall"}) {
    task::CancelToken token;
    std::thread canceller([&] {
      std::this_thread::sleep_for(150ms);
      token.cancel();
    });
    Request r;
    r.url = s.url(path);
    auto t0 = std::chrono::steady_clock::now();
    auto resp = c.send(r, &token);
    auto took = std::chrono::steady_clock::now() - t0;
    canceller.join();
    ASSERT_FALSE(resp.has_value()) << path;
    EXPECT_TRUE(resp.error().cancelled) << path;
    EXPECT_LT(took, 2s) << path;
    EXPECT_EQ(resp.error().kind, path == "/slow" ? ErrorKind::Request : ErrorKind::Body);
  }
  // An already cancelled token sends nothing.
  std::size_t before = s.requests().size();
  task::CancelToken gone;
  gone.cancel();
  Request r;
  r.url = s.url("/slow");
  auto resp = c.send(r, &gone);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().cancelled);
  EXPECT_EQ(s.requests().size(), before);
}

TEST(HttpClient, ResponseBodyIsBounded) {
  StubServer s;
  s.on("/big", Canned::ok(std::string(1000, 'z')));
  s.on("/fits", Canned::ok(std::string(100, 'z')));
  Client c = make_client([&](ClientOptions& o) { o.max_body_bytes = 100; });
  Request r;
  r.url = s.url("/fits");
  ASSERT_TRUE(c.send(r).has_value());
  r.url = s.url("/big");
  auto resp = c.send(r);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ErrorKind::Body);
  EXPECT_EQ(resp.error().status, std::optional<uint16_t>(200));
}

TEST(HttpClient, RedirectsAreFollowedAndSecretsStayWithTheirOrigin) {
  StubServer a;
  StubServer b;
  a.on("/same", Canned::redirect(307, "/final"));
  a.on("/final", Canned::ok("A"));
  a.on("/cross307", Canned::redirect(307, b.url("/final")));
  a.on("/cross302", Canned::redirect(302, b.url("/final")));
  b.on("/final", Canned::ok("B"));
  Client c = make_client();
  auto send = [&](const std::string& path) {
    Request r;
    r.method = "POST";
    r.url = a.url(path);
    r.headers = {{"Authorization", "Bearer sk-1"},
                 {"x-api-key", "k-2"},
                 {"X-Token", "t-3", true},
                 {"Content-Type", "application/json"},
                 {"X-Plain", "p"}};
    r.body = "{}";
    return c.send(r);
  };

  auto same = send("/same");
  ASSERT_TRUE(same.has_value()) << same.error().description();
  EXPECT_EQ(same->body, "A");
  EXPECT_EQ(same->url, a.url("/final"));
  auto at_a = a.requests().back();
  EXPECT_EQ(at_a.method, "POST");
  EXPECT_EQ(at_a.body, "{}");
  EXPECT_EQ(at_a.header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(at_a.header("x-api-key"), "k-2");
  EXPECT_EQ(at_a.header("X-Token"), "t-3");

  auto cross = send("/cross307");
  ASSERT_TRUE(cross.has_value()) << cross.error().description();
  EXPECT_EQ(cross->body, "B");
  auto at_b = b.requests().back();
  EXPECT_EQ(at_b.method, "POST");
  EXPECT_EQ(at_b.body, "{}");
  EXPECT_FALSE(at_b.has_header("Authorization"));
  EXPECT_FALSE(at_b.has_header("x-api-key"));
  EXPECT_FALSE(at_b.has_header("X-Token"));
  EXPECT_EQ(at_b.header("X-Plain"), "p");
  EXPECT_EQ(at_b.header("Content-Type"), "application/json");

  auto cross302 = send("/cross302");
  ASSERT_TRUE(cross302.has_value());
  at_b = b.requests().back();
  EXPECT_EQ(at_b.method, "GET");
  EXPECT_EQ(at_b.body, "");
  EXPECT_FALSE(at_b.has_header("Content-Type"));
  EXPECT_FALSE(at_b.has_header("Authorization"));
  EXPECT_EQ(at_b.header("X-Plain"), "p");
}

TEST(HttpClient, RedirectFailures) {
  StubServer s;
  s.on("/loop", Canned::redirect(302, "/loop"));
  s.on("/ftp", Canned::redirect(301, "ftp://127.0.0.1/file"));
  s.on("/two", Canned::redirect(302, "/one"));
  s.on("/one", Canned::redirect(302, "/zero"));
  s.on("/zero", Canned::ok("done"));
  Client c = make_client([&](ClientOptions& o) { o.max_redirects = 2; });
  Request r;
  r.url = s.url("/loop");
  auto loop = c.send(r);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind, ErrorKind::Redirect);
  EXPECT_EQ(loop.error().description(), "error following redirect for url (" + s.url("/loop") + ")");
  EXPECT_EQ(s.requests().size(), 3u);

  r.url = s.url("/ftp");
  auto ftp = c.send(r);
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().description(), "builder error for url (ftp://127.0.0.1/file)");

  r.url = s.url("/two");
  auto two = c.send(r);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->body, "done");
}

TEST(HttpClient, ConnectionsAreReused) {
  StubServer s;
  s.on("/n", Canned::ok("ok"));
  Client c = make_client([&](ClientOptions& o) { o.timeout = 10s; });
  for (int i = 0; i < 5; ++i) {
    Request r;
    r.url = s.url("/n");
    ASSERT_TRUE(c.send(r).has_value());
  }
  std::set<int> sequential;
  for (const auto& rec : s.requests()) sequential.insert(rec.remote_port);
  EXPECT_EQ(sequential.size(), 1u);

  constexpr int kThreads = 4, kCalls = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        Request r;
        r.url = s.url("/n");
        auto resp = c.send(r);
        if (resp && resp->body == "ok") ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  std::set<int> ports = sequential;
  for (const auto& rec : s.requests()) ports.insert(rec.remote_port);
  EXPECT_LE(ports.size(), static_cast<std::size_t>(kThreads));
}

TEST(HttpClient, TlsPeersAreVerified) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kelo_tls_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                    " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl could not make a certificate";
  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Get("/hi", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(2ms);
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hi";

  Request r;
  r.url = url;
  auto untrusted = make_client().send(r);
  auto trusted = make_client([&](ClientOptions& o) { o.ca_file = cert; }).send(r);
  server.stop();
  th.join();
  fs::remove_all(dir);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().description(), "error sending request for url (" + url + ")");
  EXPECT_EQ(untrusted.error().failure, Failure::Tls);
  EXPECT_TRUE(untrusted.error().reason().starts_with("TLS failed with 127.0.0.1 port ")) << untrusted.error().reason();
  ASSERT_TRUE(trusted.has_value()) << trusted.error().cause;
  EXPECT_EQ(trusted->body, "tls");
}

TEST(HttpClient, DebugFormShowsSettingsOnly) {
  EXPECT_EQ(make_client([&](ClientOptions& o) { o.timeout = 300s; o.connect_timeout = 15s; }).debug(),
            "Client { timeout: Some(300s), connect_timeout: Some(15s), max_redirects: 10 }");
  EXPECT_EQ(make_client().debug(), "Client { timeout: None, connect_timeout: None, max_redirects: 10 }");
}

}  // namespace
}  // namespace kelo::http
