#pragma once
// The Telegram approval channel: a sender task posts every request addressed to the channel to
// the configured chat (sendMessage with approve/deny buttons whose callback data carry the
// approval id), and an HTTP listener on `bind` serves the webhook route at `callback_path`, which
// turns a button press into ApprovalGranted/ApprovalDenied, decided from the event log.
//
// The callback route refuses, in this order: a body over the cap (413), a content type that is
// not JSON (415), a body that is not JSON (400), a missing or wrong secret header — compared in
// constant time; no configured secret refuses everything (401); a press from another chat than
// `chat_id` (403); an unknown approval id for this channel (404); log or publish failures (500).
// Updates that are not usable presses get 200 and change nothing. A press on a request decided
// already appends nothing (decision.hpp) and is answered 200 with
// {"callback_query_id": …, "method": "answerCallbackQuery", "text": "already decided: …"}, so the
// person sees which decision stands (409 with the text when the press has no id). The bot token and
// the secret appear in no text, log or event.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "approval/channel.hpp"
#include "approval/channel_config.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/json/value.hpp"

namespace kelo::approval {

struct TelegramOptions {
  std::string api_base = "https://api.telegram.org";  // the Bot API's base address
  std::chrono::milliseconds send_timeout{30000};      // whole sendMessage exchange
  std::size_t max_body_bytes = 256 * 1024;             // webhook request bodies
};

// The shared, read-only state of the callback route.
struct TelegramCallbackState {
  std::string channel_name;
  std::optional<std::string> secret_token;
  std::int64_t chat_id = 0;
  events::EventBusPtr bus;
};

// One request to the callback route (method and path already matched).
http::HttpResponse telegram_callback(const TelegramCallbackState& state, const http::HttpRequest& request);

// The sendMessage body for one request: chat_id, reply_markup (two buttons), text.
json::Value telegram_send_message_body(std::int64_t chat_id, const events::ApprovalRequested& request);

class TelegramChannel final : public ApprovalChannel {
 public:
  explicit TelegramChannel(TelegramChannelConfig config, TelegramOptions options = {});

  std::string_view name() const override { return config_.name ? std::string_view(*config_.name) : "telegram"; }
  // Errors: "invalid bind '{}': {}", "failed to bind {}: {}", "invalid callback_path '{}': {}".
  // The handle holds the server task, then the sender task.
  std::expected<ApprovalChannelHandle, std::string> start(events::EventBusPtr bus) override;

  // The bound port after a successful start (for a `bind` with port 0).
  std::uint16_t bound_port() const { return bound_port_; }

 private:
  TelegramChannelConfig config_;
  TelegramOptions options_;
  std::uint16_t bound_port_ = 0;
};

}  // namespace kelo::approval
