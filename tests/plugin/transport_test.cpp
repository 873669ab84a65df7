// The line transport over real pipes: the test plays the child, reading the request lines the
// transport writes and answering with raw bytes.
#include "plugin/transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "platform/json/write.hpp"

namespace kelo::plugin {
namespace {

using namespace std::chrono_literals;
using json::Value;

// A transport whose far ends the test holds: `from_client` reads what the transport writes,
// `to_client` feeds what the transport reads.
struct Peer {
  std::shared_ptr<LineTransport> t;
  process::PipeReader from_client;
  int to_client = -1;

  Peer() {
    int a[2], b[2];
    EXPECT_EQ(pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(b, O_CLOEXEC), 0);
    from_client = process::PipeReader(a[0]);
    to_client = b[1];
    auto started = LineTransport::start(process::PipeWriter(a[1]), process::PipeReader(b[0]));
    EXPECT_TRUE(started);
    t = *started;
  }
  ~Peer() {
    t.reset();
    close_output();
  }
  void close_output() {
    if (to_client >= 0) ::close(to_client);
    to_client = -1;
  }
  void send(std::string_view bytes) const { ASSERT_EQ(::write(to_client, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  // The next line the transport wrote, without its line feed.
  std::string next_line() {
    std::string line;
    process::ReadLimits lim;
    lim.deadline = task::deadline_after(5s);
    auto got = from_client.read_line(line, lim);
    EXPECT_TRUE(got && *got) << "no line from the transport";
    EXPECT_TRUE(!line.empty() && line.back() == '\n');
    if (!line.empty()) line.pop_back();
    return line;
  }
  // A request run on its own thread.
  std::future<LineTransport::Outcome> start(std::string method, std::optional<Value> params,
                                            std::chrono::nanoseconds timeout = 5s) {
    return std::async(std::launch::async, [t = t, method, params, timeout] { return t->request(method, params, timeout); });
  }
};

std::string show(const LineTransport::Outcome& o) { return o ? "value " + json::to_compact(*o) : o.error().text(); }

TEST(RpcFrames, RequestAndNotificationBytes) {
  Value params = Value::object();
  params.set("b", 1);
  params.set("a", Value::array());
  EXPECT_EQ(encode_request({.id = 2, .method = "tools/list"}), "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n");
  EXPECT_EQ(encode_request({.id = 7, .method = "x\"y", .params = &params}),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"x\\\"y\",\"params\":{\"a\":[],\"b\":1}}\n");
  Value null_params;
  EXPECT_EQ(encode_request({.id = 1, .method = "m", .params = &null_params}),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"params\":null}\n");
  EXPECT_EQ(encode_notification("notifications/initialized", nullptr),
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  EXPECT_EQ(encode_notification("n", &params), "{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":{\"a\":[],\"b\":1}}\n");
}

TEST(RpcFrames, InboundFrameDecoding) {
  struct Case {
    const char* text;
    bool decodes;
    std::optional<uint64_t> id;
    const char* result;  // compact JSON of the result, nullptr for none
    bool has_error;
    const char* method;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{"b":1,"a":2}})", true, 3, R"({"a":2,"b":1})", false, nullptr},
      {R"({"id":3,"result":null})", true, 3, nullptr, false, nullptr},
      {R"({"id":null,"result":1})", true, std::nullopt, "1", false, nullptr},
      {R"({"id":18446744073709551615})", true, 18446744073709551615ull, nullptr, false, nullptr},
      {R"({"id":1,"params":{"x":[1,2]},"extra":[{"deep":true}],"method":"ping"})", true, 1, nullptr, false, "ping"},
      {R"({"id":1,"error":{"code":-32000,"message":"m","data":{"k":1},"other":0}})", true, 1, nullptr, true, nullptr},
      {R"({"id":1,"result":{"k":1,"k":2}})", true, 1, R"({"k":2})", false, nullptr},
      {R"([4,"v"])", true, 4, R"("v")", false, nullptr},
      {R"([4])", true, 4, nullptr, false, nullptr},
      {R"([null,1,null,"m"])", true, std::nullopt, "1", false, "m"},
      {R"([4,1,[-1,"e"]])", true, 4, "1", true, nullptr},
      {R"({"id":1,"result":1}  )", true, 1, "1", false, nullptr},
      {R"([])", false, {}, nullptr, false, nullptr},
      {R"([4,1,null,null,5])", false, {}, nullptr, false, nullptr},
      {R"([{"id":1,"result":1}])", false, {}, nullptr, false, nullptr},
      {R"({"id":"1","result":1})", false, {}, nullptr, false, nullptr},
      {R"({"id":1.0,"result":1})", false, {}, nullptr, false, nullptr},
      {R"({"id":1e0,"result":1})", false, {}, nullptr, false, nullptr},
      {R"({"id":-1,"result":1})", false, {}, nullptr, false, nullptr},
      {R"({"id":18446744073709551616})", false, {}, nullptr, false, nullptr},
      {R"({"id":1,"id":2})", false, {}, nullptr, false, nullptr},
      {R"({"id":1,"result":1,"result":2})", false, {}, nullptr, false, nullptr},
      {R"({"id":1,"method":5})", false, {}, nullptr, false, nullptr},
      {R"({"id":1,"error":{"message":"m"}})", false, {}, nullptr, false, nullptr},
      {R"({"id":1,"error":{"code":1}})", false, {}, nullptr, false, nullptr},
      {R"({"id":1,"error":{"code":1.5,"message":"m"}})", false, {}, nullptr, false, nullptr},
      {R"({"id":1,"error":{"code":1,"message":"m","code":2}})", false, {}, nullptr, false, nullptr},
      {R"({"id":1,"error":"boom"})", false, {}, nullptr, false, nullptr},
      {R"({"id":1,"result":1} x)", false, {}, nullptr, false, nullptr},
      {R"({"id":1,"result":)", false, {}, nullptr, false, nullptr},
      {R"("just a string")", false, {}, nullptr, false, nullptr},
  };
  for (const Case& c : cases) {
    auto f = decode_inbound_frame(c.text);
    ASSERT_EQ(f.has_value(), c.decodes) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->id, c.id) << c.text;
    EXPECT_EQ(f->result.has_value(), c.result != nullptr) << c.text;
    if (f->result && c.result) {
      EXPECT_EQ(json::to_compact(*f->result), c.result) << c.text;
    }
    EXPECT_EQ(f->error.has_value(), c.has_error) << c.text;
    EXPECT_EQ(f->method.has_value(), c.method != nullptr) << c.text;
    if (f->method && c.method) {
      EXPECT_EQ(*f->method, c.method) << c.text;
    }
  }
  auto e = decode_inbound_frame(R"({"id":1,"error":{"code":-32000,"message":"m","data":{"k":1}}})");
  ASSERT_TRUE(e && e->error);
  EXPECT_EQ(e->error->code, -32000);
  EXPECT_EQ(e->error->message, "m");
  ASSERT_TRUE(e->error->data);
  EXPECT_EQ(json::to_compact(*e->error->data), R"({"k":1})");
}

TEST(RpcErrors, DisplayTexts) {
  EXPECT_EQ(RpcError::io("Broken pipe (os error 32)").text(), "io error: Broken pipe (os error 32)");
  EXPECT_EQ(RpcError::serialize("x").text(), "serialize error: x");
  EXPECT_EQ(RpcError::closed().text(), "transport closed");
  EXPECT_EQ(RpcError::timeout().text(), "request timed out");
  EXPECT_EQ(RpcError::rpc(-32601, "method not found", Value(1)).text(), "rpc error -32601: method not found");
}

TEST(LineTransportTest, IdsCountFromOneAndRepliesMatchById) {
  Peer p;
  auto first = p.start("a", std::nullopt, 200ms);
  EXPECT_EQ(p.next_line(), R"({"jsonrpc":"2.0","id":1,"method":"a"})");
  EXPECT_EQ(show(first.get()), "request timed out");  // a failed request still used its id

  Value params = Value::object();
  params.set("z", 1);
  params.set("y", "t");
  auto second = p.start("b", params);
  EXPECT_EQ(p.next_line(), R"({"jsonrpc":"2.0","id":2,"method":"b","params":{"y":"t","z":1}})");
  auto third = p.start("c", std::nullopt);
  EXPECT_EQ(p.next_line(), R"({"jsonrpc":"2.0","id":3,"method":"c"})");
  // Replies out of order, the late reply for id 1 dropped, and the child's own request with a
  // pending id ignored.
  p.send("{\"id\":1,\"result\":\"late\"}\n{\"id\":2,\"method\":\"ping\",\"result\":9}\n");
  p.send("{\"id\":3,\"result\":{\"n\":3}}\r\n\n   \n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":[2]}\n");
  EXPECT_EQ(show(third.get()), R"(value {"n":3})");
  EXPECT_EQ(show(second.get()), "value [2]");
}

TEST(LineTransportTest, ReplyShapes) {
  struct Case {
    const char* reply;  // %ID% is the pending id
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"id":%ID%,"result":{"a":1},"error":{"code":-5,"message":"no"}})", "rpc error -5: no"},
      {R"({"id":%ID%})", "value null"},
      {R"({"id":%ID%,"result":null})", "value null"},
      {R"([%ID%,"v"])", R"(value "v")"},
      {R"({"id":"%ID%","result":1})", "request timed out"},
      {R"({"id":%ID%.0,"result":1})", "request timed out"},
      {R"({"id":%ID%,"error":{"message":"no code"}})", "request timed out"},
      {R"([%ID%,1,null,null,5])", "request timed out"},
      {R"({"method":"notify","params":{}})", "request timed out"},
  };
  Peer p;
  for (const Case& c : cases) {
    auto f = p.start("m", std::nullopt, 300ms);
    std::string line = p.next_line();
    std::string id = line.substr(line.find("\"id\":") + 5);
    id = id.substr(0, id.find(','));
    std::string reply = c.reply;
    if (auto at = reply.find("%ID%"); at != std::string::npos) reply.replace(at, 4, id);
    p.send(reply + "\n");
    EXPECT_EQ(show(f.get()), c.outcome) << c.reply;
  }
  // After all that the transport still works.
  auto ok = p.start("m", std::nullopt);
  std::string line = p.next_line();
  p.send("{\"id\":" + std::to_string(std::size(cases) + 1) + ",\"result\":true}\n");
  EXPECT_EQ(show(ok.get()), "value true");
}

TEST(LineTransportTest, EndOfOutputClosesEveryWaitingRequest) {
  Peer p;
  auto a = p.start("a", std::nullopt, 30s);
  p.next_line();
  auto b = p.start("b", std::nullopt, 30s);
  p.next_line();
  // The last line lacks its line feed: it is still decoded, then the end closes the rest.
  p.send(R"({"id":1,"result":"last"})");
  p.close_output();
  auto ra = a.get(), rb = b.get();
  EXPECT_EQ(show(ra), R"(value "last")");
  EXPECT_EQ(show(rb), "transport closed");
  // The reader is gone but the line can still be written: the request waits out its limit.
  auto c = p.start("c", std::nullopt, 100ms);
  EXPECT_EQ(show(c.get()), "request timed out");
  EXPECT_TRUE(p.t->notify("n", std::nullopt));
}

TEST(LineTransportTest, OverLongLineIsDroppedAndReadingGoesOn) {
  Peer p;
  // The request's time limit only bounds a hang: 64 MiB through a pipe takes seconds on a quiet
  // machine and far longer on a loaded one; a hang still fails here, before the suite's own limit.
  auto a = p.start("a", std::nullopt, 5min);
  p.next_line();
  std::string huge = "{\"id\":1,\"result\":\"" + std::string(kMaxInboundLine, 'x') + "\"}\n";
  auto writer = std::async(std::launch::async, [&] { p.send(huge + "{\"id\":1,\"result\":\"short\"}\n"); });
  EXPECT_EQ(show(a.get()), R"(value "short")");
  writer.get();
}

TEST(LineTransportTest, BytesThatAreNotUtf8EndTheReader) {
  Peer p;
  auto a = p.start("a", std::nullopt, 30s);
  p.next_line();
  p.send("{\"id\":1,\"result\":\"\xff\"}\n");
  EXPECT_EQ(show(a.get()), "transport closed");
  EXPECT_TRUE(p.t->reader_ended());
}

TEST(LineTransportTest, WritesToAClosedInputFailWithIoError) {
  Peer p;
  p.from_client.close();
  auto r = p.t->request("a", std::nullopt, 5s);
  EXPECT_EQ(show(r), "io error: Broken pipe (os error 32)");
  auto n = p.t->notify("n", std::nullopt);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "io error: Broken pipe (os error 32)");
}

// A child that stops reading its input while a request's line is larger than the pipe holds: the
// request ends within its time limit instead of blocking in the write, and the cut line is not
// followed by more bytes (the input is closed, so later requests fail at once).
TEST(LineTransportTest, ChildThatStopsReadingTimesOutTheWrite) {
  Peer p;  // the test never reads `from_client`
  Value big = Value::object();
  big.set("x", std::string(1 << 20, 'z'));
  auto t0 = std::chrono::steady_clock::now();
  auto r = p.t->request("tools/call", big, 300ms);
  EXPECT_EQ(show(r), "request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto again = p.t->request("tools/list", std::nullopt, 5s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), RpcError::Kind::Io);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(LineTransportTest, ConcurrentRequestsKeepLinesWhole) {
  Peer p;
  constexpr int kThreads = 8, kEach = 25;
  std::string big(20000, 'x');  // larger than a pipe write is atomic for
  std::vector<std::future<void>> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < kEach; ++i) {
        Value params = Value::object();
        params.set("pad", big);
        auto r = p.t->request("m", params, 10s);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_TRUE(r->is_u64());
      }
    }));
  // Answer each id with itself as lines come in; every line must be one whole frame.
  const std::string suffix = ",\"method\":\"m\",\"params\":{\"pad\":\"" + big + "\"}}";
  const std::string prefix = "{\"jsonrpc\":\"2.0\",\"id\":";
  std::set<std::string> ids;
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::string line = p.next_line();
    ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(suffix)) << "line " << n << " is torn";
    std::string id = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    ASSERT_TRUE(ids.insert(id).second) << "id " << id << " reused";
    p.send("{\"id\":" + id + ",\"result\":" + id + "}\n");
  }
  for (auto& c : callers) c.get();
}

}  // namespace
}  // namespace kelo::plugin
