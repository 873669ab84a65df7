/*
 * Builds an event's template context and renders output templates over it. from_event copies the
 * event's header fields and takes payload data from a secret-masked copy of the kind: received
 * user messages and ready responses get a fixed shape, and other kinds use their serialized
 * `data`. to_template_value flattens that data beside the fixed fields. render_event_template
 * compiles the source in a fresh environment and renders it under {"event": ...}. to_kind_tag and
 * KindSet turn an output's `on` list into tags and test events against them.
 */
#include "connectors/context.hpp"

#include <fmt/format.h>

#include "events/bus/payload_mask.hpp"
#include "platform/template/environment.hpp"
#include "platform/text/secret_mask.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"
#include "platform/time/time.hpp"

namespace kelo::connectors {

std::string message_text(const llm::Message& m) {
  if (const auto* s = m.get_if<llm::Message::System>()) return s->content;
  if (const auto* u = m.get_if<llm::Message::User>()) return u->content;
  if (const auto* mm = m.get_if<llm::Message::UserMultimodal>()) {
    std::string out;
    bool first = true;
    for (const auto& part : mm->parts) {
      const auto* t = std::get_if<llm::ContentPart::Text>(&part.value);
      // Non-text parts are skipped without adding a separator, so the parts "a", an image, "b"
      // join as "a b".
      if (t == nullptr) continue;
      if (!first) out += ' ';
      out += t->text;
      first = false;
    }
    return out;
  }
  // An assistant message without content gives an empty string, as does any variant not listed
  // above.
  if (const auto* a = m.get_if<llm::Message::Assistant>()) return a->content.value_or(std::string());
  if (const auto* r = m.get_if<llm::Message::ToolResult>()) return r->content;
  return {};
}

EventTemplateContext EventTemplateContext::from_event(const events::Event& event) {
  // What an output carries out is masked as the log is: an event another process (or a script)
  // stored may hold secrets this process knows.
  const auto secrets = text::registered_secrets();
  std::optional<events::EventKind> masked;
  // The kind is copied and masked only when some secret is registered; otherwise the event's own
  // payload is read in place.
  if (!secrets->empty()) {
    masked = event.kind;
    events::mask_payload(*masked, *secrets);
  }
  const events::EventKind& kind = masked ? *masked : event.kind;
  EventTemplateContext ctx;
  ctx.kind = std::string(kind.kind_tag());
  ctx.stream_id = event.stream_id;
  if (event.correlation_id) ctx.correlation_id = event.correlation_id->to_string();
  ctx.source = event.source;
  ctx.timestamp = time::format_rfc3339_utc(event.timestamp);
  if (const auto* u = kind.get_if<events::UserMessageReceived>()) {
    json::Object o;
    o.emplace("content", json::Value(message_text(u->content)));
    o.emplace("connector", json::Value(u->connector));
    ctx.data = json::Value(std::move(o));
  } else if (const auto* r = kind.get_if<events::ResponseReady>()) {
    json::Object o;
    o.emplace("conversation_id", json::Value(r->conversation_id));
    o.emplace("content", json::Value(r->content));
    ctx.data = json::Value(std::move(o));
  } else {
    // Other kinds use their serialized form: its `data` member when present, else the whole
    // object. A non-object value is wrapped as {"payload": value}.
    json::Value whole = kind.to_value();
    if (const json::Object* o = whole.as_object()) {
      auto it = o->find("data");
      if (it != o->end()) {
        ctx.data = it->second;
      } else {
        ctx.data = std::move(whole);
      }
    } else {
      json::Object wrap;
      wrap.emplace("payload", std::move(whole));
      ctx.data = json::Value(std::move(wrap));
    }
  }
  return ctx;
}

namespace {
// Names the kind of a value that is neither object nor null for the flatten error. Anything not
// bool, integer, float or string is reported as a sequence.
const char* json_kind_article(const json::Value& v) {
  if (v.is_bool()) return "a boolean";
  if (v.is_integer()) return "an integer";
  if (v.is_f64()) return "a float";
  if (v.is_string()) return "a string";
  return "a sequence";
}
}  // namespace

std::expected<tmpl::Value, std::string> EventTemplateContext::to_template_value() const {
  tmpl::Map m;
  m.insert_or_assign("kind", tmpl::Value(kind));
  m.insert_or_assign("stream_id", tmpl::Value(stream_id));
  m.insert_or_assign("correlation_id", correlation_id ? tmpl::Value(*correlation_id) : tmpl::Value::none());
  m.insert_or_assign("source", tmpl::Value(source));
  m.insert_or_assign("timestamp", tmpl::Value(timestamp));
  if (const json::Object* o = data.as_object()) {
    // Payload members go in after the fixed fields, so a member named "kind" or "source"
    // overwrites the event's own entry.
    for (const auto& [k, v] : *o) m.insert_or_assign(k, tmpl::Value::from_json(v));
  } else if (!data.is_null()) {
    return std::unexpected(fmt::format("can only flatten structs and maps (got {})", json_kind_article(data)));
  }
  return tmpl::Value(std::move(m));
}

std::string to_kind_tag(std::string_view entry) {
  // "response_ready" is returned unchanged. "ResponseReady" gives "response_ready": the first R is
  // lowered without an underscore, and the second gets "_r".
  if (entry.find('_') != std::string_view::npos) return std::string(entry);
  std::string out;
  out.reserve(entry.size() + 4);
  std::size_t pos = 0;
  while (pos < entry.size()) {
    std::size_t start = pos;
    char32_t cp = text::decode_utf8(entry, pos);
    // When decoding does not advance, the single byte is stepped over and copied as it is.
    if (pos == start) ++pos;  // never stall on a malformed byte
    // is_uppercase may hold for non-ASCII capitals: they get the underscore but are copied
    // unchanged, since only A-Z are lowered.
    if (text::is_uppercase(cp) && start != 0) out += '_';
    if (cp >= U'A' && cp <= U'Z') {
      out += static_cast<char>(cp - U'A' + U'a');
    } else {
      out.append(entry.substr(start, pos - start));
    }
  }
  return out;
}

KindSet::KindSet(const std::vector<std::string>& on) {
  for (const auto& e : on) tags_.insert(to_kind_tag(e));
}

bool KindSet::passes(const events::Event& event) const {
  return tags_.empty() || tags_.contains(std::string(event.kind.kind_tag()));
}

std::expected<void, std::string> check_template(std::string_view name, std::string_view source) {
  tmpl::Environment env;
  // The environment is thrown away; only whether the template compiles matters.
  if (auto r = env.add_template(std::string(name), source); !r) return std::unexpected(r.error().to_string());
  return {};
}

std::expected<std::string, RenderFailure> render_event_template(const events::Event& event, std::string_view name,
                                                                std::string_view source) {
  EventTemplateContext ctx = EventTemplateContext::from_event(event);
  tmpl::Environment env;
  if (auto r = env.add_template(std::string(name), source); !r) {
    return std::unexpected(RenderFailure{RenderFailure::Stage::Compile, r.error().to_string()});
  }
  auto t = env.get_template(name);
  if (!t) return std::unexpected(RenderFailure{RenderFailure::Stage::Lookup, t.error().to_string()});
  auto value = ctx.to_template_value();
  // A flatten failure does not stop the render here: `event` becomes an invalid value carrying the
  // message, and the engine's render decides the outcome.
  tmpl::Value event_value = value ? std::move(*value) : tmpl::Value::invalid(value.error());
  tmpl::Map root;
  root.emplace("event", std::move(event_value));
  auto text = t->render(tmpl::Value(std::move(root)));
  if (!text) return std::unexpected(RenderFailure{RenderFailure::Stage::Render, text.error().to_string()});
  return std::move(*text);
}

}  // namespace kelo::connectors
