// What an output's template sees, and how outputs pick events.
//
//   auto ctx = EventTemplateContext::from_event(event);
//   auto text = render_event_template(event, "body", source);   // text or RenderFailure
//   KindSet kinds = make_kind_set(cfg.on);                       // "ResponseReady" -> "response_ready"
//   if (kinds.passes(event)) ...
//
// The single template variable is `event`: a map of "kind", "stream_id", "correlation_id" (none
// when unset), "source", "timestamp" (RFC 3339 UTC, "+00:00") and the payload's members at the same
// level (a payload member named like a fixed entry replaces it), the process's registered secrets
// masked in the payload's texts as the bus masks them. Every render makes a fresh
// engine environment and compiles the template anew; escaping follows the template name's
// extension.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "events/event.hpp"
#include "platform/json/value.hpp"
#include "platform/template/value.hpp"

namespace kelo::connectors {

struct EventTemplateContext {
  std::string kind;
  std::string stream_id;
  std::optional<std::string> correlation_id;
  std::string source;
  std::string timestamp;
  json::Value data;

  static EventTemplateContext from_event(const events::Event& event);
  // The engine map; fails with "can only flatten structs and maps (got {})" when `data` is neither
  // an object nor null.
  std::expected<tmpl::Value, std::string> to_template_value() const;
};

// The text of a received message: texts of every variant, multimodal text parts joined by " ".
std::string message_text(const llm::Message& m);

// The kind tag an `on` entry stands for: entries holding "_" stay; otherwise "_" goes before every
// uppercase letter but the first and A-Z are lowered.
std::string to_kind_tag(std::string_view entry);

class KindSet {
 public:
  KindSet() = default;
  explicit KindSet(const std::vector<std::string>& on);
  // An empty set lets every event through.
  bool passes(const events::Event& event) const;
  bool empty() const { return tags_.empty(); }
  std::size_t size() const { return tags_.size(); }
  bool contains(std::string_view tag) const { return tags_.contains(std::string(tag)); }

 private:
  std::unordered_set<std::string> tags_;
};

struct RenderFailure {
  enum class Stage { Compile, Lookup, Render };
  Stage stage;
  std::string text;  // the engine's description
};

// Checks that `source` compiles under `name`; the engine's description on failure.
std::expected<void, std::string> check_template(std::string_view name, std::string_view source);

// Renders `source` (under `name`) over one event with the root {"event": context}.
std::expected<std::string, RenderFailure> render_event_template(const events::Event& event, std::string_view name,
                                                                std::string_view source);

}  // namespace kelo::connectors
