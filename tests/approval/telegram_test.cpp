/*
 * Tests TelegramChannel against FakeBotApi, a local HTTP server playing the Bot API, and sends
 * real HTTP posts to the channel's callback listener. Starting the channel yields a handle with
 * two tasks. The channel posts requests addressed to its own name as sendMessage calls with
 * approve and deny buttons. Presses on its webhook path are checked for content type, secret
 * header, chat, sender and button data before a decision is written through the bus. The tests
 * cover prompts, each refusal status, late presses, a gate waiting on a press, an unreadable log
 * and shutdown.
 */
#include <httplib.h>

#include <cstdlib>

#include "approval/telegram.hpp"
#include "fixture.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"
#include "vuve/orchestrator.hpp"

namespace kelo::approval {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "123456:BOT-TOKEN-SECRET";
constexpr const char* kSecret = "webhook-s3cret";
// Written into every prompt and required of presses; a press from chat 555 is refused.
constexpr std::int64_t kChat = -100777;

// A stand-in for the Bot API on 127.0.0.1: records every sendMessage and answers with the
// statuses queued in `statuses` (then 200); `on_post` may act on a post (press a button).
class FakeBotApi {
 public:
  // Each post is recorded and its status taken from the front of the queue under the mutex. The
  // hook is copied out and run after the lock is released, so it may call back into FakeBotApi,
  // which takes the same mutex.
  FakeBotApi() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lock(mutex_);
        posts_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
        int status = 200;
        if (!statuses_.empty()) {
          status = statuses_.front();
          statuses_.erase(statuses_.begin());
        }
        res.status = status;
        // A 200 answers with ok true; any queued status other than 200 answers with ok false.
        res.set_content(status == 200 ? R"({"ok":true})" : R"({"ok":false})", "application/json");
        hook = on_post_;
      }
      if (hook) hook(req.body);
    });
    // The port is taken before the listening thread starts, so base() is usable as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeBotApi() {
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    server_.stop();
    thread_.join();
  }
  struct Post {
    std::string path, content_type, body;
  };
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void queue_statuses(std::vector<int> s) {
    std::lock_guard lock(mutex_);
    statuses_ = std::move(s);
  }
  void on_post(std::function<void(const std::string&)> f) {
    std::lock_guard lock(mutex_);
    on_post_ = std::move(f);
  }
  // Returns once n posts are recorded, or at the limit with all posts so far. The vector is
  // returned by value, so later posts do not change it.
  std::vector<Post> wait_posts(size_t n, std::chrono::milliseconds limit = 5000ms) {
    const auto end = task::Clock::now() + limit;
    while (task::Clock::now() < end) {
      {
        std::lock_guard lock(mutex_);
        if (posts_.size() >= n) return posts_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Post> posts_;
  std::vector<int> statuses_;
  std::function<void(const std::string&)> on_post_;
};

class TelegramTest : public testing::BusFixture {
 protected:
  void start(std::optional<std::string> secret = kSecret, std::string name = "telegram") {
    TelegramChannelConfig config;
    config.name = std::move(name);
    config.bot_token = kToken;
    config.chat_id = kChat;
    // Port 0 lets the system choose the port; bound_port reports it to post.
    config.bind = "127.0.0.1:0";
    config.callback_path = "/tg/cb";
    config.secret_token = std::move(secret);
    channel_ = std::make_unique<TelegramChannel>(config, TelegramOptions{api_.base(), 2000ms, 4096});
    auto handle = channel_->start(bus_);
    ASSERT_TRUE(handle) << handle.error();
    handle_ = std::move(*handle);
    ASSERT_EQ(handle_.tasks.size(), 2u);
  }
  void TearDown() override {
    // Shuts down only a handle that still owns tasks. ShutdownClosesTheListener has already shut
    // down and reset handle_.
    if (!handle_.tasks.empty()) shutdown_approval_channels(std::move(handle_));
    BusFixture::TearDown();
  }
  // The header name and the secret are parameters, so a test can send the header in another case,
  // with a wrong value, or leave it out.
  httplib::Result post(const std::string& body, const std::string& content_type = "application/json",
                       std::optional<std::string> secret = kSecret, const std::string& path = "/tg/cb",
                       const std::string& header_name = "X-Telegram-Bot-Api-Secret-Token") {
    httplib::Client client("127.0.0.1", channel_->bound_port());
    httplib::Headers headers;
    if (secret) headers.emplace(header_name, *secret);
    return client.Post(path.c_str(), headers, body, content_type.c_str());
  }
  // Builds a callback_query update as the Bot API sends one: from.id 42, an optional username, and
  // the message's chat id. With with_id it also sets a query id q-<data>, which the channel echoes
  // in its answer.
  static std::string press(const std::string& data, std::optional<std::string> user = "alice",
                           std::int64_t chat = kChat, bool with_id = true) {
    json::Value from = json::Value::object();
    from.set("id", 42);
    if (user) from.set("username", *user);
    json::Value chat_v = json::Value::object();
    chat_v.set("id", json::Value(chat));
    json::Value message = json::Value::object();
    message.set("chat", std::move(chat_v));
    json::Value q = json::Value::object();
    q.set("data", data);
    if (with_id) q.set("id", "q-" + data);
    q.set("from", std::move(from));
    q.set("message", std::move(message));
    json::Value update = json::Value::object();
    update.set("callback_query", std::move(q));
    update.set("update_id", 1);
    return json::to_compact(update);
  }

  FakeBotApi api_;
  std::unique_ptr<TelegramChannel> channel_;
  ApprovalChannelHandle handle_;
};

TEST_F(TelegramTest, SenderPostsRequestsAddressedToIt) {
  start();
  api_.queue_statuses({401});  // the first prompt is refused; the next is still posted
  const std::string a = request("telegram", "first \x1b[31m");
  // Channel names must match exactly. Telegram, telegram with a trailing space and terminal are
  // not this channel's, and neither is the non-request event.
  request("Telegram");
  request("telegram ");
  request("terminal");
  ASSERT_TRUE(bus_->publish(events::Event::create("s", events::WorkflowCompleted{true}, "engine")));
  const std::string b = request("telegram", "second", std::string("because"));
  const auto posts = api_.wait_posts(2);
  // After the two prompts, waits another 100 ms, then checks that no third post came.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(api_.wait_posts(3, 10ms).size(), 2u);
  for (const auto& p : posts) {
    // The token is part of the URL path, and the prompt is sent as JSON.
    EXPECT_EQ(p.path, std::string("/bot") + kToken + "/sendMessage");
    EXPECT_EQ(p.content_type, "application/json");
  }
  EXPECT_EQ(posts[0].body,
            R"({"chat_id":-100777,"reply_markup":{"inline_keyboard":[[{"callback_data":")" + a +
                R"(:approve","text":"✅ Approve"},{"callback_data":")" + a +
                R"(:deny","text":"❌ Deny"}]]},"text":"Approval required\n\nfirst \\u{1b}[31m"})");
  auto second = json::parse(posts[1].body);
  ASSERT_TRUE(second);
  // An explanation is added as its own Reason paragraph.
  EXPECT_EQ(*second->find("text")->as_string(), "Approval required\n\nsecond\n\nReason: because");
  // Posting prompts decides nothing.
  EXPECT_TRUE(log_of<events::ApprovalGranted>().empty());
}

TEST_F(TelegramTest, CallbackRoute) {
  // The request sits on the second page of the log.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(bus_->publish(events::Event::create("noise", events::WorkflowCompleted{true}, "e")));
  const auto corr = uuid::Uuid::new_v4();
  start();
  const std::string id = request("telegram", "d", std::nullopt, corr, "run-t");
  // Addressed to another channel, so a press on it is answered 404.
  const std::string other = request("ops_tg");
  // Has no correlation id, to show that its decision then carries none.
  const std::string uncorrelated = request("telegram", "d", std::nullopt, std::nullopt);
  // Waits for the two prompts to this channel, for id and uncorrelated.
  api_.wait_posts(2);

  struct Row {
    std::string body;
    std::string content_type;
    std::optional<std::string> secret;
    int status;
    std::string response_prefix;
  };
  // Content type is checked before the secret (415 even with no secret), and JSON parsing too (400
  // without a secret). The secret is then compared case-sensitively (401). Updates that are not a
  // well-formed press get an empty 200. Unknown ids and other channels' requests get 404. A press
  // from another chat, or one with no sender and chat, gets 403. A body padded to over 5000 bytes
  // gets 413.
  const std::vector<Row> refused = {
      {press(id + ":approve"), "text/plain", kSecret, 415, "Expected request with `Content-Type: application/json`"},
      {press(id + ":approve"), "application/x-www-form-urlencoded", std::nullopt, 415, "Expected request"},
      {"{\"callback_query\":", "application/json", std::nullopt, 400, "Failed to parse the request body as JSON: "},
      {"[1] x", "application/json", kSecret, 400, "Failed to parse the request body as JSON: "},
      {press(id + ":approve"), "application/json", std::nullopt, 401, ""},
      {press(id + ":approve"), "application/json", "wrong", 401, ""},
      {press(id + ":approve"), "application/json", "WEBHOOK-S3CRET", 401, ""},
      {R"({"message":{"text":"hi"}})", "application/json", kSecret, 200, ""},
      {R"({"callback_query":{"data":5}})", "application/json", kSecret, 200, ""},
      {press(id), "application/json", kSecret, 200, ""},
      {press(id + ":Approve"), "application/json", kSecret, 200, ""},
      {press(id + ":approve "), "application/json", kSecret, 200, ""},
      {press(id + ":approve:x"), "application/json", kSecret, 200, ""},
      {press(":approve"), "application/json", kSecret, 404, ""},
      {press("nope:deny"), "application/json", kSecret, 404, ""},
      {press(other + ":approve"), "application/json", kSecret, 404, ""},
      {press(id + ":approve", "mallory", 555), "application/json", kSecret, 403, ""},
      {R"({"callback_query":{"data":")" + id + R"(:approve"}})", "application/json", kSecret, 403, ""},
      {std::string(5000, ' ') + press(id + ":approve"), "application/json", kSecret, 413, ""},
  };
  for (const auto& row : refused) {
    auto res = post(row.body, row.content_type, row.secret);
    ASSERT_TRUE(res) << row.body;
    EXPECT_EQ(res->status, row.status) << row.body.substr(0, 80);
    EXPECT_TRUE(res->body.starts_with(row.response_prefix)) << res->body;
    // Rows without a prefix must answer with an empty body.
    if (row.response_prefix.empty()) {
      EXPECT_EQ(res->body, "");
    }
  }
  // None of the refused posts may have decided anything.
  EXPECT_TRUE(wait_decisions(1, 50ms).empty());

  // Accepted presses: the header name in any case, JSON media types with parameters or suffix.
  auto r1 = post(press(id + ":approve"), "application/json; charset=utf-8", kSecret, "/tg/cb",
                 "x-telegram-bot-api-secret-token");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  // A press on the request without correlation id is accepted too.
  auto r3 = post(press(uncorrelated + ":approve"));
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 200);
  // A second press on a decided request decides nothing: the person is shown the decision that stands.
  auto r2 = post(press(id + ":deny", std::nullopt), "application/vnd.telegram+json");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  // With a query id, the 200 answer is itself an answerCallbackQuery call that shows the standing
  // decision.
  EXPECT_EQ(r2->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r2->body, R"({"callback_query_id":"q-)" + id +
                          R"(:deny","method":"answerCallbackQuery","text":"already decided: granted"})");
  // Without a query id there is no callback to answer, so the late press gets 409 with the plain
  // text.
  auto bare = post(press(id + ":deny", std::nullopt, kChat, false));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 409);
  EXPECT_EQ(bare->body, "already decided: granted");
  // Only two decisions exist: id's grant and uncorrelated's. Both late denial presses left the log
  // unchanged.
  const auto decisions = wait_decisions(3, 200ms);
  ASSERT_EQ(decisions.size(), 2u);
  const auto* granted = decisions[0].kind.get_if<events::ApprovalGranted>();
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->approval_id, id);
  EXPECT_EQ(granted->stream_id, "run-t");
  // decided_by is telegram: followed by the presser's username.
  EXPECT_EQ(granted->decided_by, "telegram:alice");
  EXPECT_FALSE(granted->reason);
  EXPECT_EQ(decisions[0].stream_id, "run-t");
  EXPECT_EQ(decisions[0].source, "approval_channel");
  // Stream and correlation id are taken from the request, not from the press.
  EXPECT_EQ(decisions[0].correlation_id, corr);
  EXPECT_EQ(testing::decision_of(decisions[1]).approval_id, uncorrelated);
  EXPECT_FALSE(decisions[1].correlation_id);

  // Other methods on the path, and other paths.
  httplib::Client client("127.0.0.1", channel_->bound_port());
  auto get = client.Get("/tg/cb");
  ASSERT_TRUE(get);
  // GET on the callback path is 405; a different path is 404.
  EXPECT_EQ(get->status, 405);
  auto elsewhere = post(press(id + ":approve"), "application/json", kSecret, "/tgXcb");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);

  // Neither the token nor the secret reached the log.
  for (const auto& e : log()) {
    const std::string text = e.to_json();
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(text.find(kSecret), std::string::npos);
  }
}

TEST_F(TelegramTest, WithoutSecretEveryPressIsRefused) {
  start(std::string(""));
  const std::string id = request("telegram");
  // An empty configured secret refuses presses whether the header is missing or empty.
  for (const std::optional<std::string>& header : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto res = post(press(id + ":approve"), "application/json", header);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
}

TEST_F(TelegramTest, GateWaitsForAPressThroughTheBotApi) {
  start();
  // The fake Bot API plays the person: it presses approve under every prompt it receives.
  api_.on_post([this](const std::string& body) {
    auto v = json::parse(body);
    if (!v) return;
    // Takes the first button of the first row, approve, and presses it from a detached thread so
    // the fake server's handler returns without waiting for the press.
    const auto* row = v->find("reply_markup")->find("inline_keyboard")->at(0);
    const std::string data = *row->at(0)->find("callback_data")->as_string();
    std::thread([this, data] { (void)post(press(data, "bob")); }).detach();
  });
  auto rules = std::make_shared<vuve::OrchestratorRules>();
  rules->shell_policy = std::make_shared<policy::ShellPolicy>(policy::PolicyConfig{true, {}, {}, {}});
  vuve::Orchestrator gate(rules, bus_);
  const auto corr = uuid::Uuid::new_v4();
  // Evaluation waits for a decision for up to 10 s. Allowed, together with a single grant by
  // telegram:bob, shows that the approval came from the press.
  const auto outcome = gate.evaluate({events::Intention::ExecuteShellCommand{"make deploy", std::nullopt}}, "run-g",
                                     corr, std::nullopt, "telegram", ApprovalTimeout::seconds(10));
  EXPECT_EQ(outcome.kind, vuve::EvaluationOutcome::Kind::Allowed);
  const auto granted = log_of<events::ApprovalGranted>();
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].kind.get_if<events::ApprovalGranted>()->decided_by, "telegram:bob");
  EXPECT_EQ(granted[0].correlation_id, corr);
  // Gives the detached press thread time to finish its post before teardown stops the channel.
  std::this_thread::sleep_for(50ms);
}

TEST_F(TelegramTest, UnreadableLogAnswers500) {
  start();
  const std::string id = request("telegram");
  // Overwrites the stored data of row id 1 with an unparseable '{'. A press that has to read the
  // log then gets 500 with an empty body.
  const std::string sql = "sqlite3 '" + (dir_ / "events.db").string() + "' \"UPDATE events SET data='{' WHERE id=1\"";
  ASSERT_EQ(std::system(sql.c_str()), 0);
  auto res = post(press(id + ":approve"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
}

TEST_F(TelegramTest, ShutdownClosesTheListener) {
  start();
  const auto port = channel_->bound_port();
  shutdown_approval_channels(std::move(handle_));
  // Clearing the handle keeps TearDown from shutting down a second time.
  handle_ = {};
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  // Nothing listens on the port after shutdown, so the post fails within the one-second connection
  // timeout.
  EXPECT_FALSE(client.Post("/tg/cb", press("x:approve"), "application/json"));
}

}  // namespace
}  // namespace kelo::approval
