/*
 * Implements the http_post output. The factory parses the config and compiles its templates once,
 * so a bad template fails at build time. start resolves the method and HTTP client, subscribes to
 * the bus and spawns a task that waits for events. Each event that passes the output filter goes
 * through deliver_and_record, which calls deliver: a fresh template environment renders URL, body
 * and headers over the event, then the request is sent up to retry.attempts times. Pauses between
 * attempts come from the server (Retry-After or a 429 body, capped at 300 seconds), else from the
 * configured back-off list.
 */
#include "connectors/http_post.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "connectors/publish.hpp"
#include "platform/http/client.hpp"
#include "platform/json/reader.hpp"
#include "platform/template/environment.hpp"

namespace kelo::connectors {

namespace {

// Accepts the characters of an HTTP token: ASCII letters, digits and the listed punctuation.
// Anything else, a space or a non-ASCII byte included, is refused.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Adds the templates of one delivery (or of the build check) to `env`.
std::expected<void, std::string> add_templates(tmpl::Environment& env, const HttpPostConfig& cfg) {
  // Template names are "url", "body" and "header:" plus the header name. render_named in deliver
  // looks them up by exactly these names, so the two must stay in step. The first failing template
  // ends the check, and its error says which one failed.
  if (auto r = env.add_template("url", cfg.url); !r) return std::unexpected("url template: " + r.error().to_string());
  if (cfg.body_template) {
    if (auto r = env.add_template("body", *cfg.body_template); !r) {
      return std::unexpected("body_template: " + r.error().to_string());
    }
  }
  for (const auto& [header, value] : cfg.headers) {
    if (auto r = env.add_template("header:" + header, value); !r) {
      return std::unexpected(fmt::format("header '{}' template: {}", header, r.error().to_string()));
    }
  }
  return {};
}

// Looks up a template that add_templates added and renders it against root, turning both lookup
// and render errors into plain text.
std::expected<std::string, std::string> render_named(const tmpl::Environment& env, std::string_view name,
                                                     const tmpl::Value& root) {
  auto t = env.get_template(name);
  if (!t) return std::unexpected(t.error().to_string());
  auto text = t->render(root);
  if (!text) return std::unexpected(text.error().to_string());
  return std::move(*text);
}

// Pauses run to their end: a delivery that has begun is not cut short by shutdown.
void pause_secs(std::uint64_t secs) {
  // Sleeps in slices of at most 3600 seconds until the total is spent; for example, 7300 seconds
  // becomes 3600, 3600 and 100. No cancel token is checked, so a stop request waits out the whole
  // pause.
  while (secs > 0) {
    std::uint64_t step = std::min<std::uint64_t>(secs, 3600);
    std::this_thread::sleep_for(std::chrono::seconds(step));
    secs -= step;
  }
}

// Outcome of deliver: status is set only on a 2xx answer; otherwise failure holds the text to
// record.
struct Delivery {
  std::optional<std::uint16_t> status;  // set on success
  std::string failure;
};

Delivery deliver(const http::Client& client, const std::string& method, const HttpPostConfig& cfg,
                 const events::Event& event) {
  // The environment is rebuilt from the config on every delivery, so the templates are parsed
  // again for each event.
  tmpl::Environment env;
  if (auto ok = add_templates(env, cfg); !ok) return {std::nullopt, ok.error()};
  auto value = EventTemplateContext::from_event(event).to_template_value();
  tmpl::Map root_map;
  // A failed conversion of the event does not end the delivery here. Instead, "event" is bound to
  // an invalid value carrying the conversion error, and rendering decides what follows.
  root_map.emplace("event", value ? std::move(*value) : tmpl::Value::invalid(value.error()));
  const tmpl::Value root(std::move(root_map));

  http::Request request;
  request.method = method;
  auto url = render_named(env, "url", root);
  if (!url) return {std::nullopt, url.error()};
  request.url = std::move(*url);
  if (cfg.body_template) {
    auto body = render_named(env, "body", root);
    if (!body) return {std::nullopt, body.error()};
    request.body = std::move(*body);
  }
  // Headers are rendered in config order. Any render failure ends the delivery before anything is
  // sent.
  for (const auto& [header, tmpl_text] : cfg.headers) {
    auto v = render_named(env, "header:" + header, root);
    if (!v) return {std::nullopt, v.error()};
    request.headers.push_back(http::Header{header, std::move(*v), false});
  }

  // With 0 attempts the loop never runs, and the result is "gave up after 0 attempts".
  const std::uint32_t attempts = cfg.retry.attempts;
  for (std::uint32_t n = 1; n <= attempts; ++n) {
    auto response = client.send(request);
    std::optional<std::uint64_t> pause;
    if (response) {
      const std::uint16_t status = response->status;
      // Any 2xx status ends the loop at once with that status.
      if (status >= 200 && status <= 299) return {status, {}};
      // Only 429 and 5xx are retried; any other status fails at once, for example "HTTP 404 Not
      // Found". A transport failure (no response) leaves pause empty and is retried as well.
      if (!(status == 429 || (status >= 500 && status <= 599))) {
        return {std::nullopt, "HTTP " + status_text(status)};
      }
      pause = server_pause(status, response->header("retry-after"), response->body);
      // A server-given pause is capped at 300 seconds, so Retry-After: 900 waits 300.
      if (pause) pause = std::min<std::uint64_t>(*pause, 300);
    }
    // There is no pause after the last attempt. Without a server pause the back-off uses attempt
    // n: with backoff_secs [1, 5] and 4 attempts, the pauses are 1, 5 and 5.
    if (n < attempts) pause_secs(pause.value_or(backoff_pause(cfg.retry.backoff_secs, n)));
  }
  return {std::nullopt, fmt::format("gave up after {} attempts", attempts)};
}

}  // namespace

// An empty string, or any character outside the token set, gives nullopt. ASCII lowercase letters
// are upper-cased and other token characters are kept, so "post" becomes "POST" and "get me" is
// refused.
std::optional<std::string> parse_http_method(std::string_view configured) {
  if (configured.empty()) return std::nullopt;
  std::string out;
  for (char c : configured) {
    if (!is_token_char(c)) return std::nullopt;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::optional<std::uint64_t> server_pause(std::uint16_t status, std::optional<std::string_view> retry_after,
                                          std::string_view body) {
  if (retry_after) {
    // Retry-After counts only when, after trimming spaces and tabs, it is a whole run of digits
    // with one optional leading "+". An HTTP date or "5.5" falls through to the body check.
    std::string_view v = *retry_after;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    bool visible = std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
    std::string_view digits = v;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (visible && all_digits) {
      std::uint64_t secs = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
      // from_chars fails on a number past the 64-bit range, such as 25 digits; the header is then
      // ignored rather than clamped.
      if (ec == std::errc() && ptr == digits.data() + digits.size()) return secs;
    }
  }
  // The JSON body is consulted only for 429, and only when the header gave no usable number.
  if (status != 429) return std::nullopt;
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  const json::Value* params = doc->find("parameters");
  if (params == nullptr || !params->is_object()) return std::nullopt;
  const json::Value* ra = params->find("retry_after");
  // parameters.retry_after must be an unsigned integer in the JSON, so 2.5 or -1 yields no pause.
  if (ra == nullptr || !ra->is_u64()) return std::nullopt;
  return ra->as_u64();
}

std::string status_text(std::uint16_t status) {
  // RFC 9110's reason phrases (413, 416 and 422 with their RFC 9110 names), plus 418 and the
  // registered extension codes.
  static const std::pair<std::uint16_t, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Content Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Content"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // A linear search through the table. A code that is absent from it, such as 299, gets the
  // unknown phrase.
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return fmt::format("{} <unknown status code>", status);
}

std::uint64_t backoff_pause(const std::vector<std::uint64_t>& backoff_secs, std::uint32_t n) {
  // n counts from 1 and is clamped to the list's end; with [2, 10], attempt 1 gives 2, and attempt
  // 2 and later give 10.
  if (backoff_secs.empty()) return 1;
  std::size_t i = std::min<std::size_t>(n, backoff_secs.size());
  return backoff_secs[i - 1];
}

BuildResult HttpPostFactory::build(std::string, yaml::Value entry) const {
  // Compiling the templates here rejects a bad config before start; deliver compiles them again
  // for each event.
  auto cfg = HttpPostConfig::deserialize(entry.untagged());
  if (!cfg) return std::unexpected(plugin::factory_error(cfg.error().message()));
  tmpl::Environment env;
  if (auto ok = add_templates(env, *cfg); !ok) return std::unexpected(plugin::factory_error(ok.error()));
  // kinds comes from the config's "on" list; through OutputFilter, it decides which events reach
  // delivery.
  KindSet kinds(cfg->on);
  return std::make_unique<HttpPostSink>(std::move(*cfg), std::move(kinds));
}

std::expected<ConnectorHandle, ConnectorError> HttpPostSink::start(std::string name, StartContext ctx) {
  http::ClientOptions options;
  // Every request of this output uses a 30-second client timeout.
  options.timeout = std::chrono::seconds(30);
  auto client = http::Client::build(options);
  if (!client) return std::unexpected(ConnectorError::internal("HTTP client construction: " + client.error().description()));
  // The method is checked at start rather than in build, after the client has been made.
  auto method = parse_http_method(cfg_.method);
  if (!method) return std::unexpected(ConnectorError::invalid_config(fmt::format("invalid HTTP method '{}'", cfg_.method)));
  // The subscription is taken here, before the task exists, and is moved into it.
  events::Subscription sub = ctx.bus->subscribe();
  task::CancelToken stop;
  OutputFilter filter{kinds_, name, kKind};
  // The task holds its own config copy, client and method, so the sink object can be dropped after
  // start, as start_built does.
  auto body = [sub = std::move(sub), stop, filter = std::move(filter), bus = ctx.bus, client = std::move(*client),
               method = std::move(*method), cfg = cfg_, sink = name] {
    // Loops until next_event returns null, either when stop is cancelled or when the subscription
    // ends.
    while (events::SharedEvent event = next_event(sub, stop)) {
      if (!filter.passes(*event)) continue;
      // deliver_and_record turns an exception from deliver into a failed outcome, so one bad event
      // does not end the loop.
      deliver_and_record(*bus, *event, sink, kKind, [&]() -> DeliveryResult {
        Delivery d = deliver(client, method, cfg, *event);
        if (d.status) return *d.status;
        return std::unexpected(std::move(d.failure));
      });
    }
  };
  auto t = spawn_task(std::move(body), kKind);
  if (!t) return std::unexpected(std::move(t.error()));
  // The handle carries the same cancel token the task waits on. Cancelling it ends the wait in
  // next_event, but a delivery in progress, its pauses included, runs to its end.
  return ConnectorHandle{std::move(name), kKind, stop, std::move(*t)};
}

}  // namespace kelo::connectors
