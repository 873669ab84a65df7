// The `http_poll` input: every `interval_secs` it requests a URL, picks items out of the JSON
// answer, keeps those that pass its filters and publishes a message (and pipeline request) per
// item; an optional cursor taken from the items goes back as a query parameter and is kept in the
// cursor store between runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectors/config/http_poll_config.hpp"
#include "connectors/connector.hpp"
#include "connectors/cursor_store.hpp"
#include "platform/http/client.hpp"
#include "platform/jsonpath/query.hpp"

namespace kelo::connectors {

struct PollQueries {
  jsonpath::Query items;
  jsonpath::Query stream_id;
  jsonpath::Query content;
  std::vector<std::pair<jsonpath::Query, FilterRule>> filters;
  std::optional<jsonpath::Query> user;
  std::optional<jsonpath::Query> from_item;
};

// One connector's polling: the request, the item processing and the cursor choice.
class Poller {
 public:
  Poller(std::string name, HttpPollConfig cfg, std::string method, http::Client client,
         std::shared_ptr<const PollQueries> queries, events::EventBusPtr bus)
      : name_(std::move(name)), cfg_(std::move(cfg)), method_(std::move(method)), client_(std::move(client)),
        queries_(std::move(queries)), bus_(std::move(bus)) {}

  // One request and its items; the poll's new cursor (nullopt: none) or the failure's text.
  std::expected<std::optional<std::string>, std::string> poll_once();

  const std::optional<std::string>& cursor() const { return cursor_; }
  void set_cursor(std::optional<std::string> c) { cursor_ = std::move(c); }
  // The URL of the next request (with the cursor pair when there is one).
  std::string request_url() const;

 private:
  std::string name_;
  HttpPollConfig cfg_;
  std::string method_;
  http::Client client_;
  std::shared_ptr<const PollQueries> queries_;
  events::EventBusPtr bus_;
  std::optional<std::string> cursor_;
};

// What the console hears of a run of polls: the first failure of a streak, with its error, and
// one line when a poll succeeds after a streak; nothing of the polls between.
class PollStreak {
 public:
  // The line to report after one poll (`error` null: it succeeded), if any.
  std::optional<std::string> after(const std::string* error, std::uint64_t interval_secs);

 private:
  std::uint64_t failed_ = 0;
};

class HttpPollConnector final : public Connector {
 public:
  HttpPollConnector(HttpPollConfig cfg, std::shared_ptr<const PollQueries> q)
      : cfg_(std::move(cfg)), queries_(std::move(q)) {}
  static constexpr std::string_view kKind = "http_poll";
  std::string_view name() const override { return kKind; }
  std::expected<ConnectorHandle, ConnectorError> start(std::string name, StartContext ctx) override;
  // The poller `start` would run (no task): for driving single polls.
  std::expected<Poller, ConnectorError> make_poller(std::string name, const StartContext& ctx) const;

 private:
  HttpPollConfig cfg_;
  std::shared_ptr<const PollQueries> queries_;
};

class HttpPollFactory final : public ConnectorFactory {
 public:
  std::string_view name() const override { return HttpPollConnector::kKind; }
  BuildResult build(std::string name, yaml::Value entry) const override;
};

std::expected<std::unique_ptr<HttpPollConnector>, plugin::BoxedFactoryError> http_poll_build(const yaml::Value& entry);

// application/x-www-form-urlencoded: alphanumerics and `*-._` stay, space is "+", the rest %XX.
std::string form_urlencode(std::string_view s);
// `url` with name=value added to its query (before any fragment).
std::string append_query_pair(std::string_view url, std::string_view name, std::string_view value);
// The cursor candidate of one from_item node.
std::optional<std::string> cursor_candidate(const json::Value& node, bool plus_one);
// Whether `b` replaces `a` as the best cursor: numerically when both are 64-bit integers, else by bytes.
bool cursor_greater(std::string_view b, std::string_view a);

}  // namespace kelo::connectors
