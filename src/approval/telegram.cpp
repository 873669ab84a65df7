/*
 * Runs a Telegram approval channel. start binds an HTTP server whose POST route at the callback
 * path feeds telegram_callback. It also spawns a sender task that posts each of the channel's
 * requests as a message with Approve and Deny buttons. A button press comes back as a webhook call
 * that must carry the configured secret and chat; the callback then finds the request by its
 * approval id and records the answer through decide_once. Each task has its own cancel token, and
 * the handle keeps the server task first, then the sender.
 */
#include "approval/telegram.hpp"

#include "approval/decision.hpp"
#include "approval/display.hpp"
#include "approval/factories.hpp"
#include "events/store/effect_barrier.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/http/client.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"

namespace kelo::approval {

namespace {

// Plain ASCII folding, independent of the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// application/json or application/<x>+json, parameters allowed.
bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view v = *value;
  // Parameters after ';' and surrounding blanks are dropped. Example: "Application/Problem+JSON;
  // charset=utf-8" becomes "application/problem+json", which is accepted.
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  const std::string media = ascii_lower(v);
  if (media == "application/json") return true;
  // 17 is the length of "application/+json", so the subtype before "+json" must not be empty.
  return media.starts_with("application/") && media.size() > 17 && media.ends_with("+json");
}

// The header text when it holds only visible ASCII and tabs; otherwise the empty text.
std::string header_text(std::optional<std::string_view> value) {
  if (!value) return {};
  for (const char c : *value) {
    // One control or non-ASCII byte voids the whole header, which then cannot match a non-empty
    // secret.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return std::string(*value);
}

http::HttpResponse status(int code, std::string body = {}) { return http::HttpResponse{code, std::move(body), "text/plain; charset=utf-8"}; }

// A press on a request decided already: the answer to the webhook is the Bot API call that shows the
// person which decision stands (answerCallbackQuery, as a webhook may answer with a method); 409 with
// the text when the press carries no query id to answer.
http::HttpResponse already_decided_reply(const json::Value& query, const RecordedDecision& earlier) {
  const std::string text = already_decided_text(earlier);
  const json::Value* id = query.find("id");
  // Without a string id the reply cannot be an answerCallbackQuery, so a plain 409 carries the
  // text instead.
  if (id == nullptr || !id->is_string()) return status(409, text);
  json::Value reply = json::Value::object();
  reply.set("callback_query_id", *id->as_string());
  reply.set("method", "answerCallbackQuery");
  reply.set("text", text);
  return http::HttpResponse{200, json::to_compact(reply), "application/json"};
}

}  // namespace

json::Value telegram_send_message_body(std::int64_t chat_id, const events::ApprovalRequested& request) {
  // Request texts have their control characters made visible before they are sent.
  std::string text = "Approval required\n\n" + visible_text(request.description);
  if (request.explanation) text += "\n\nReason: " + visible_text(*request.explanation);
  auto button = [&](const char* label, const char* action) {
    json::Value b = json::Value::object();
    // The callback splits this data at its first ':' into approval id and action.
    b.set("callback_data", request.approval_id + ":" + action);
    b.set("text", label);
    return b;
  };
  json::Value row = json::Value::array();
  row.push(button("\xE2\x9C\x85 Approve", "approve"));
  row.push(button("\xE2\x9D\x8C Deny", "deny"));
  json::Value keyboard = json::Value::array();
  keyboard.push(std::move(row));
  json::Value markup = json::Value::object();
  markup.set("inline_keyboard", std::move(keyboard));
  json::Value body = json::Value::object();
  body.set("chat_id", json::Value(chat_id));
  body.set("reply_markup", std::move(markup));
  body.set("text", std::move(text));
  return body;
}

http::HttpResponse telegram_callback(const TelegramCallbackState& state, const http::HttpRequest& request) {
  // Content type and JSON are checked before the secret, so a malformed call gets 415 or 400
  // rather than 401.
  if (!is_json_content_type(request.header("content-type"))) {
    return status(415, "Expected request with `Content-Type: application/json`");
  }
  auto body = json::parse(request.body);
  if (!body) return status(400, "Failed to parse the request body as JSON: " + body.error().to_string());

  // No configured secret, or an empty one, refuses every callback.
  if (!state.secret_token || state.secret_token->empty()) return status(401);
  const std::string given = header_text(request.header("x-telegram-bot-api-secret-token"));
  // The given header is compared with the configured secret through crypto::constant_time_equal.
  if (!crypto::constant_time_equal(given, *state.secret_token)) return status(401);

  const json::Value* query = body->find("callback_query");
  // Updates that are not well-formed button presses are acknowledged with 200 and otherwise
  // ignored.
  if (query == nullptr || !query->is_object()) return status(200);
  const json::Value* data = query->find("data");
  if (data == nullptr || !data->is_string()) return status(200);
  const std::string& text = *data->as_string();
  // Example: "abc:deny" gives id "abc" and a denial; "abc:approve:x" has action "approve:x" and is
  // ignored.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return status(200);
  const std::string approval_id = text.substr(0, colon);
  const std::string action = text.substr(colon + 1);
  if (action != "approve" && action != "deny") return status(200);
  const bool grant = action == "approve";

  // Only the configured chat decides.
  const json::Value* message = query->find("message");
  const json::Value* chat = message ? message->find("chat") : nullptr;
  const json::Value* chat_id = chat ? chat->find("id") : nullptr;
  // The chat is read from the message the pressed button sits on. It must be an integer equal to
  // chat_id; otherwise the reply is 403.
  if (chat_id == nullptr || chat_id->as_i64() != state.chat_id || !chat_id->is_integer()) return status(403);

  // decided_by is "telegram", or "telegram:<username>" when the presser has a username.
  std::string decided_by = "telegram";
  if (const json::Value* from = query->find("from"); from && from->is_object()) {
    if (const json::Value* user = from->find("username"); user && user->is_string()) {
      decided_by = "telegram:" + *user->as_string();
    }
  }

  // The requests alone, through the store's kind index.
  constexpr std::uint64_t kPage = 1024;
  static constexpr std::string_view kRequests[] = {"approval_requested"};
  std::uint64_t after = 0;
  std::optional<std::string> stream_id;
  std::optional<uuid::Uuid> correlation_id;
  // Pages of ApprovalRequested events are read by global id until one matches both the approval id
  // and this channel's name; a read error gives 500. Example: 2500 requests with no match are read
  // as 1024, 1024 and 452, and the short last page ends in 404.
  while (!stream_id) {
    auto page = state.bus->store()->read_kinds(kRequests, after, kPage);
    if (!page) return status(500);
    for (const auto& row : *page) {
      const events::Event& event = row.event;
      const auto* req = event.kind.get_if<events::ApprovalRequested>();
      if (req && req->approval_id == approval_id && req->channel == state.channel_name) {
        stream_id = req->stream_id;
        correlation_id = event.correlation_id;
        break;
      }
    }
    if (stream_id) break;
    if (page->size() < kPage) return status(404);
    // The next page starts after the last row's global id.
    after = page->back().global_id;
  }
  // The decision carries the request's stream and correlation id, so it lands next to the request.
  const DecisionOutcome outcome =
      decide_once(*state.bus, decision_event(grant, approval_id, *stream_id, std::move(decided_by), correlation_id));
  (void)events::sync_before_effect();  // the decision is on the disk before Telegram hears it was taken
  if (outcome.kind == DecisionOutcome::Kind::Failed) return status(500);
  // A press on a request that is already decided is answered with the decision that stands, not
  // with an error.
  if (outcome.kind == DecisionOutcome::Kind::Appended) return status(200);
  return already_decided_reply(*query, outcome.earlier);
}

TelegramChannel::TelegramChannel(TelegramChannelConfig config, TelegramOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

std::expected<ApprovalChannelHandle, std::string> TelegramChannel::start(events::EventBusPtr bus) {
  // Bind address and callback path are checked before any socket is opened.
  auto address = http::parse_socket_address(config_.bind);
  if (!address) return std::unexpected("invalid bind '" + config_.bind + "': " + address.error());
  if (config_.callback_path.empty() || config_.callback_path.front() != '/') {
    return std::unexpected("invalid callback_path '" + config_.callback_path + "': must begin with \"/\"");
  }
  auto bound = http::HttpServer::bind(*address, options_.max_body_bytes);
  if (!bound) return std::unexpected(std::move(bound.error()));
  std::shared_ptr<http::HttpServer> server = std::move(*bound);
  // The port actually bound is kept once binding succeeds.
  bound_port_ = server->port();

  const std::string name(this->name());
  // The state is immutable and shared by the copies of the route handler.
  auto state = std::make_shared<const TelegramCallbackState>(
      TelegramCallbackState{name, config_.secret_token, config_.chat_id, bus});
  server->route("POST", config_.callback_path,
                [state](const http::HttpRequest& r) { return telegram_callback(*state, r); });

  // Subscribed here, before start returns, so no request published after that point is missed. It
  // is shared because the sender task owns a copy.
  auto sub = std::make_shared<events::Subscription>(bus->subscribe());

  task::CancelToken server_stop;
  auto server_task = task::Task::spawn(
      [server, server_stop] {
        // The registration lives as long as serve runs. Cancelling the token stops the server,
        // which ends serve and so the task.
        auto registration = server_stop.on_cancel([server] { server->stop(); });
        (void)server->serve();
      },
      "kelo-tg-server");
  if (!server_task) return std::unexpected(std::move(server_task.error()));

  task::CancelToken sender_stop;
  const std::string url = options_.api_base + "/bot" + config_.bot_token + "/sendMessage";
  const std::int64_t chat_id = config_.chat_id;
  const auto timeout = options_.send_timeout;
  auto sender_task = task::Task::spawn(
      [name, url, chat_id, timeout, sub, bus, sender_stop] {
        // The client is built inside the task. If it cannot be built, requests are still received,
        // but no message is sent.
        auto client = http::Client::build(http::ClientOptions{timeout, timeout, 10, 1 << 20, {}});
        while (true) {
          auto next = sub->recv(sender_stop);
          // When recv returns nothing, the task ends.
          if (!next) return;
          const auto* req = (*next)->kind.get_if<events::ApprovalRequested>();
          // Other event kinds, and requests addressed to other channels, are skipped.
          if (req == nullptr || req->channel != name || !client) continue;
          http::Request post;
          post.method = "POST";
          post.url = url;
          post.headers.push_back(http::Header{"Content-Type", "application/json", false});
          post.body = json::to_compact(telegram_send_message_body(chat_id, *req));
          (void)events::sync_before_effect();
          // Any answer or failure is dropped: its texts would carry the token in the URL.
          (void)client->send(post, &sender_stop);
        }
      },
      "kelo-tg-sender");
  if (!sender_task) {
    // The server task is stopped and joined before failing, so a failed start leaves no listener
    // behind.
    server_stop.cancel();
    (void)server_task->join();
    return std::unexpected(std::move(sender_task.error()));
  }
  ApprovalChannelHandle handle{name, {}};
  // Server first, then sender: shutdown cancels both, then joins them in this order.
  handle.tasks.push_back(ChannelTask{std::move(*server_task), server_stop});
  handle.tasks.push_back(ChannelTask{std::move(*sender_task), sender_stop});
  return handle;
}

namespace {

class TelegramFactory final : public ApprovalChannelFactory {
 public:
  std::string_view name() const override { return "telegram"; }
  std::expected<std::unique_ptr<ApprovalChannel>, plugin::BoxedFactoryError> build(std::string name,
                                                                                  ApprovalEntry entry) const override {
    auto config = TelegramChannelConfig::deserialize(entry.value);
    if (!config) return std::unexpected(plugin::factory_error(std::move(config.error())));
    // The name the registry gives replaces any `name` in the entry.
    config->name = std::move(name);
    return std::make_unique<TelegramChannel>(std::move(*config));
  }
};

}  // namespace

std::unique_ptr<ApprovalChannelFactory> make_telegram_factory() { return std::make_unique<TelegramFactory>(); }

}  // namespace kelo::approval
