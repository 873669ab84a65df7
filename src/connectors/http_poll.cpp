/*
 * Implements the `http_poll` input: on each tick a `Poller` sends one request, with the current
 * cursor as a query parameter when configured, selects items from the JSON response, filters them,
 * publishes a message and an optional pipeline request per item, and returns the greatest cursor
 * candidate seen. `http_poll_build` compiles every query once into a shared `PollQueries`. The
 * task started by `start` loads any persisted cursor, polls on a saturating schedule, reports
 * failure streaks through `PollStreak`, and stores an advanced cursor only after syncing events to
 * disk, so the stored cursor never runs ahead of them.
 */
#include "connectors/http_poll.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "connectors/http_post.hpp"
#include "connectors/publish.hpp"
#include "connectors/util.hpp"
#include "events/store/effect_barrier.hpp"
#include "platform/json/reader.hpp"

namespace kelo::connectors {

// Letters, digits and `*-._` pass; a space becomes '+'; every other byte becomes %XX in uppercase
// hex, e.g. "a b&c" gives "a+b%26c".
std::string form_urlencode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string append_query_pair(std::string_view url, std::string_view name, std::string_view value) {
  // The fragment is split off and reattached after the new pair, keeping the query before '#'.
  std::size_t hash = url.find('#');
  std::string_view base = url.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string out(base);
  std::size_t q = base.find('?');
  if (q == std::string_view::npos) {
    out += '?';
  } else if (q + 1 < base.size() && base.back() != '&') {
    out += '&';
  }
  out += form_urlencode(name);
  out += '=';
  out += form_urlencode(value);
  out += fragment;
  return out;
}

// Strings are taken as they are, even with `plus_one`. With `plus_one`, floats and the largest u64
// give no candidate and integers are raised by one: 41 gives "42", -3 gives "-2".
std::optional<std::string> cursor_candidate(const json::Value& node, bool plus_one) {
  if (const std::string* s = node.as_string()) return *s;
  if (!node.is_number()) return std::nullopt;
  if (!plus_one) return value_to_text(node);
  if (node.is_f64()) return std::nullopt;
  if (node.is_u64()) {
    std::uint64_t u = *node.as_u64();
    if (u == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return std::to_string(u + 1);
  }
  // Reached only for a number that is neither float nor u64, i.e. a negative integer.
  return std::to_string(*node.as_i64() + 1);  // negative: never overflows
}

namespace {
// An optional sign, then ASCII digits only: "+7" gives 7, while "", " 7", "7a" and values outside
// int64 give nullopt.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::string digits = negative ? "-" + std::string(s) : std::string(s);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// A query that takes in too much of an item selects nothing there.
bool rule_passes(const jsonpath::Query& q, const FilterRule& rule, const json::Value& item) {
  // A failed selection fails the rule, which drops the item.
  auto nodes = q.select(item);
  if (!nodes) return false;
  // Any one selected node matching is enough; selecting no node fails the rule.
  for (const json::Value* n : *nodes) {
    if (const auto* eq = std::get_if<FilterRule::Equals>(&rule.rule)) {
      if (json_values_match(*n, eq->equals)) return true;
    } else {
      for (const auto& v : std::get<FilterRule::OneOf>(rule.rule).one_of) {
        if (json_values_match(*n, v)) return true;
      }
    }
  }
  return false;
}

std::optional<std::string> first_text(const jsonpath::Query& q, const json::Value& item) {
  auto nodes = q.select(item);
  // Nothing selected gives nullopt, and the caller then skips the item.
  if (!nodes || nodes->empty()) return std::nullopt;
  return value_to_text(*nodes->front());
}
}  // namespace

namespace {
task::Deadline saturating_add(task::Deadline d, std::uint64_t secs) {
  // The seconds left before `kNoDeadline`; adding at least that many returns `kNoDeadline` instead
  // of overflowing.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(task::kNoDeadline - d).count();
  if (room <= 0 || secs >= static_cast<std::uint64_t>(room)) return task::kNoDeadline;
  return d + std::chrono::seconds(secs);
}
}  // namespace

// Only the first failure of a streak yields a line; the first success after it yields a recovery
// line and resets the count: fail, fail, fail, ok gives a line, nothing, nothing, then "after 3
// failed polls".
std::optional<std::string> PollStreak::after(const std::string* error, std::uint64_t interval_secs) {
  if (error != nullptr) {
    if (failed_++ > 0) return std::nullopt;
    return fmt::format("poll failed: {}; its items are skipped, polling goes on every {}s", *error, interval_secs);
  }
  if (failed_ == 0) return std::nullopt;
  const std::uint64_t n = std::exchange(failed_, 0);
  return fmt::format("poll succeeded again after {} failed poll{}", n, n == 1 ? "" : "s");
}

// Both sides parsing as int64 compare numerically, so "10" beats "9"; otherwise bytes compare
// lexicographically, so "x" beats "10".
bool cursor_greater(std::string_view b, std::string_view a) {
  auto nb = parse_i64(b);
  auto na = parse_i64(a);
  if (nb && na) return *nb > *na;
  return b > a;
}

std::string Poller::request_url() const {
  // No cursor is sent until one is known, i.e. before the first poll that produced a candidate and
  // with no stored cursor loaded.
  if (cursor_ && cfg_.cursor) return append_query_pair(cfg_.url, cfg_.cursor->param, *cursor_);
  return cfg_.url;
}

std::expected<std::optional<std::string>, std::string> Poller::poll_once() {
  http::Request request;
  request.method = method_;
  request.url = request_url();
  for (const auto& [k, v] : cfg_.headers) request.headers.push_back(http::Header{k, v, false});
  // The cursor tells the source what was taken: the events of the last poll are on the disk first.
  (void)events::sync_before_effect();
  auto response = client_.send(request);
  if (!response) {
    const std::string reason = response.error().reason();
    return std::unexpected(reason.empty() ? response.error().description()
                                          : response.error().description() + ": " + reason);
  }
  // A non-2xx status fails the whole poll: nothing is published and the cursor stays.
  if (response->status < 200 || response->status > 299) return std::unexpected("HTTP " + status_text(response->status));
  auto doc = json::parse(response->body);
  if (!doc) return std::unexpected(doc.error().to_string());

  std::optional<std::string> best;
  auto items = queries_->items.select(*doc);
  if (!items) return std::unexpected("extract.items: " + items.error().message);
  for (const json::Value* item : *items) {
    // `from_item` is compiled only when a cursor is configured, so `cfg_.cursor` is set here.
    // Candidates come from every selected item before filtering, so filtered-out items still
    // advance the cursor.
    if (queries_->from_item) {
      auto nodes = queries_->from_item->select(*item);
      if (nodes && !nodes->empty()) {
        if (auto cand = cursor_candidate(*nodes->front(), cfg_.cursor->plus_one)) {
          if (!best || cursor_greater(*cand, *best)) best = std::move(cand);
        }
      }
    }
    bool keep = std::all_of(queries_->filters.begin(), queries_->filters.end(),
                            [&](const auto& f) { return rule_passes(f.first, f.second, *item); });
    if (!keep) continue;
    auto stream = first_text(queries_->stream_id, *item);
    // Items without a stream or content are skipped silently, unlike the inbound webhook, which
    // answers 400.
    if (!stream) continue;
    auto content = first_text(queries_->content, *item);
    if (!content) continue;
    // One fresh correlation id per item, shared by its message and its pipeline request.
    const uuid::Uuid correlation = uuid::Uuid::new_v4();
    (void)bus_->publish(
        events::Event::create(*stream, events::UserMessageReceived{llm::Message::user(*content), name_}, name_)
            .with_correlation(correlation));
    if (cfg_.pipeline) {
      std::map<std::string, std::string> inputs{{cfg_.pipeline_input, *content}};
      (void)bus_->publish(
          events::Event::create(*stream, events::PipelineRequested{*cfg_.pipeline, std::move(inputs)}, name_)
              .with_correlation(correlation));
    }
  }
  // nullopt when no item gave a candidate; the caller then keeps the previous cursor.
  return best;
}

std::expected<std::unique_ptr<HttpPollConnector>, plugin::BoxedFactoryError> http_poll_build(const yaml::Value& entry) {
  auto cfg = HttpPollConfig::deserialize(entry.untagged());
  if (!cfg) return std::unexpected(plugin::factory_error(cfg.error().message()));
  // Zero is refused at build time, so the schedule always advances.
  if (cfg->interval_secs == 0) {
    return std::unexpected(boxed(ConnectorError::invalid_config("interval_secs must be at least 1")));
  }
  auto compile = [](std::string_view label, const std::string& q) { return compile_json_path(label, q); };
  auto items = compile("extract.items", cfg->extract.items);
  if (!items) return std::unexpected(boxed(std::move(items.error())));
  auto stream = compile("extract.stream_id", cfg->extract.stream_id);
  if (!stream) return std::unexpected(boxed(std::move(stream.error())));
  auto content = compile("extract.content", cfg->extract.content);
  if (!content) return std::unexpected(boxed(std::move(content.error())));
  std::optional<jsonpath::Query> user, from_item;
  if (cfg->extract.user) {
    auto q = compile("extract.user", *cfg->extract.user);
    if (!q) return std::unexpected(boxed(std::move(q.error())));
    user = std::move(*q);
  }
  if (cfg->cursor) {
    auto q = compile("cursor.from_item", cfg->cursor->from_item);
    if (!q) return std::unexpected(boxed(std::move(q.error())));
    from_item = std::move(*q);
  }
  std::vector<std::pair<jsonpath::Query, FilterRule>> filters;
  for (const auto& [path, rule] : cfg->filter) {
    // Every filter path is compiled under the one label "filter", so an error names no particular
    // rule.
    auto q = compile("filter", path);
    if (!q) return std::unexpected(boxed(std::move(q.error())));
    filters.emplace_back(std::move(*q), rule);
  }
  auto queries = std::make_shared<const PollQueries>(PollQueries{std::move(*items), std::move(*stream),
                                                                 std::move(*content), std::move(filters),
                                                                 std::move(user), std::move(from_item)});
  return std::make_unique<HttpPollConnector>(std::move(*cfg), std::move(queries));
}

BuildResult HttpPollFactory::build(std::string, yaml::Value entry) const {
  auto c = http_poll_build(entry);
  if (!c) return std::unexpected(std::move(c.error()));
  return std::unique_ptr<Connector>(std::move(*c));
}

std::expected<Poller, ConnectorError> HttpPollConnector::make_poller(std::string name, const StartContext& ctx) const {
  auto method = parse_http_method(cfg_.method);
  if (!method) return std::unexpected(ConnectorError::invalid_config(fmt::format("invalid HTTP method '{}'", cfg_.method)));
  http::ClientOptions options;
  // The timeout is twice max(interval, 5) seconds: interval 1 gives 10 s, interval 60 gives 120 s;
  // `cap` keeps the millisecond product within int64.
  const std::uint64_t limit = std::max<std::uint64_t>(cfg_.interval_secs, 5);
  // 2 x max(interval, 5) seconds, saturating for absurd intervals.
  const std::uint64_t cap = std::numeric_limits<std::int64_t>::max() / 2000;
  options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(limit, cap)) * 2000);
  auto client = http::Client::build(options);
  if (!client) return std::unexpected(ConnectorError::internal("HTTP client construction: " + client.error().description()));
  return Poller(std::move(name), cfg_, std::move(*method), std::move(*client), queries_, ctx.bus);
}

std::expected<ConnectorHandle, ConnectorError> HttpPollConnector::start(std::string name, StartContext ctx) {
  // A store is used only when a cursor is configured and `persist` is set; otherwise the cursor
  // lives only in memory.
  CursorStorePtr store = (cfg_.cursor && cfg_.cursor->persist) ? ctx.cursor_store : nullptr;
  auto poller = make_poller(name, ctx);
  if (!poller) return std::unexpected(std::move(poller.error()));
  task::CancelToken stop;
  auto body = [poller = std::move(*poller), store, stop, name, interval = cfg_.interval_secs]() mutable {
    // The timer's first tick is immediate and only reads the stored cursor; polls follow one
    // period apart.
    task::Deadline next = task::deadline_after_secs(interval);
    if (store) {
      // A read error and a never-set cursor both leave the poller without a cursor.
      if (auto c = store->get(name); c && *c) poller.set_cursor(**c);
    }
    PollStreak streak;
    for (;;) {
      // `wait_until` returning true means cancellation, which ends the task.
      if (stop.wait_until(next)) return;
      auto outcome = poller.poll_once();
      if (auto line = streak.after(outcome ? nullptr : &outcome.error(), interval)) console_report(name, *line);
      // Only a successful poll that produced a candidate moves the cursor.
      if (outcome && *outcome) {
        if (store) {
          (void)events::sync_before_effect();  // a stored cursor never runs ahead of the events on the disk
          (void)store->set(name, **outcome);
        }
        poller.set_cursor(std::move(*outcome));
      }
      // A late tick fires at once; the following ones fall one period after it.
      next = std::max(saturating_add(next, interval), task::Clock::now());
    }
  };
  auto t = spawn_task(std::move(body), kKind);
  if (!t) return std::unexpected(std::move(t.error()));
  return ConnectorHandle{std::move(name), kKind, stop, std::move(*t)};
}

}  // namespace kelo::connectors
