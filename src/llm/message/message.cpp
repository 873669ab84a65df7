/*
 * Writes conversation messages, content parts and token counts in two forms: compact JSON text
 * appended through the object-writer helpers, and an in-memory json::Value tree. Both forms wrap a
 * message or part as a one-member object keyed by its variant name. For messages that name comes
 * from kMessageVariantNames at the variant index, so the order of Message::Variant and that table
 * must stay in step. The text writers append to the caller's buffer and never clear it. Tool-call
 * arguments are written as an ordinary string and are never parsed.
 */
#include "llm/message/message.hpp"

#include "platform/json/write.hpp"

namespace kelo::llm {
namespace {

using json::JsonObjectWriter;

// {"Name": then the caller's value, then "}" by close_variant.
void open_variant(std::string& out, std::string_view name) {
  // Leaves the object open: every caller must push the closing '}' after writing its value, as
  // ContentPart::write_json and Message::write_json do as their last step.
  out.push_back('{');
  json::write_string(out, name);
  out.push_back(':');
}

// Members are written in the fixed order id, name, arguments, and arguments stays a string even
// when it holds JSON text.
void write_tool_call(std::string& out, const ToolCallInfo& call) {
  JsonObjectWriter w = json::json_begin_object(out);
  json::json_write_str_field(w, "id", call.id);
  json::json_write_str_field(w, "name", call.name);
  json::json_write_str_field(w, "arguments", call.arguments);
  json::json_end_object(w);
}

// The value-form counterpart of open_variant, building {"name": inner}; because the object is
// complete, no closing step is needed.
json::Value wrap(std::string_view name, json::Value inner) {
  json::Value::Object o;
  o.emplace(std::string(name), std::move(inner));
  return json::Value(std::move(o));
}

}  // namespace

// The four counts are always written in this fixed order, including cache counts that are 0.
void TokenUsage::write_json(std::string& out) const {
  JsonObjectWriter w = json::json_begin_object(out);
  json::json_write_u32_field(w, "input_tokens", input_tokens);
  json::json_write_u32_field(w, "output_tokens", output_tokens);
  json::json_write_u32_field(w, "cached_input_tokens", cached_input_tokens);
  json::json_write_u32_field(w, "cache_creation_tokens", cache_creation_tokens);
  json::json_end_object(w);
}

json::Value TokenUsage::to_json_value() const {
  json::Value v = json::Value::object();
  v.set("input_tokens", input_tokens);
  v.set("output_tokens", output_tokens);
  v.set("cached_input_tokens", cached_input_tokens);
  v.set("cache_creation_tokens", cache_creation_tokens);
  return v;
}

void ContentPart::write_json(std::string& out) const {
  // The variant has only two alternatives, so anything that is not Text is taken as ImageBase64;
  // std::get would throw bad_variant_access if a third alternative were added without its own
  // branch.
  if (const auto* t = std::get_if<Text>(&value)) {
    open_variant(out, "Text");
    json::write_string(out, t->text);
  } else {
    const auto& img = std::get<ImageBase64>(value);
    open_variant(out, "ImageBase64");
    JsonObjectWriter w = json::json_begin_object(out);
    json::json_write_str_field(w, "media_type", img.media_type);
    json::json_write_str_field(w, "data", img.data);
    json::json_end_object(w);
  }
  // Closes the object opened by open_variant; this is shared by both branches.
  out.push_back('}');
}

json::Value ContentPart::to_json_value() const {
  if (const auto* t = std::get_if<Text>(&value)) return wrap("Text", json::Value(t->text));
  const auto& img = std::get<ImageBase64>(value);
  json::Value inner = json::Value::object();
  inner.set("media_type", img.media_type);
  inner.set("data", img.data);
  return wrap("ImageBase64", std::move(inner));
}

void Message::write_json(std::string& out) const {
  // The name is looked up by index before the switch, so cases 0 to 3 and the default (index 4,
  // ToolResult) must follow the same order as kMessageVariantNames.
  open_variant(out, kMessageVariantNames[value_.index()]);
  switch (value_.index()) {
    case 0: json::write_string(out, std::get<System>(value_).content); break;
    case 1: json::write_string(out, std::get<User>(value_).content); break;
    case 2: {
      JsonObjectWriter w = json::json_begin_object(out);
      json::json_write_member_key(w, "parts");
      // The array is written by hand, with a first flag that puts commas only between elements; an
      // empty list gives "parts":[].
      out.push_back('[');
      bool first = true;
      for (const ContentPart& p : std::get<UserMultimodal>(value_).parts) {
        if (!first) out.push_back(',');
        first = false;
        p.write_json(out);
      }
      out.push_back(']');
      json::json_end_object(w);
      break;
    }
    case 3: {
      const auto& a = std::get<Assistant>(value_);
      JsonObjectWriter w = json::json_begin_object(out);
      // Absent content is passed as nullopt, so the member is still written, as null, rather than
      // left out.
      json::json_write_opt_str_field(w, "content",
                                     a.content ? std::optional<std::string_view>(*a.content) : std::nullopt);
      json::json_write_member_key(w, "tool_calls");
      out.push_back('[');
      bool first = true;
      for (const ToolCallInfo& c : a.tool_calls) {
        if (!first) out.push_back(',');
        first = false;
        write_tool_call(out, c);
      }
      out.push_back(']');
      json::json_end_object(w);
      break;
    }
    default: {
      const auto& r = std::get<ToolResult>(value_);
      JsonObjectWriter w = json::json_begin_object(out);
      json::json_write_str_field(w, "tool_call_id", r.tool_call_id);
      json::json_write_str_field(w, "content", r.content);
      json::json_end_object(w);
      break;
    }
  }
  // Closes the variant object opened at the start, for every case.
  out.push_back('}');
}

std::string Message::to_json() const {
  std::string out;
  // 128 bytes is only a starting capacity; longer messages make the string grow in the usual way.
  out.reserve(128);
  write_json(out);
  return out;
}

json::Value Message::to_json_value() const {
  std::string_view name = kMessageVariantNames[value_.index()];
  switch (value_.index()) {
    case 0: return wrap(name, json::Value(std::get<System>(value_).content));
    case 1: return wrap(name, json::Value(std::get<User>(value_).content));
    case 2: {
      json::Value::Array parts;
      for (const ContentPart& p : std::get<UserMultimodal>(value_).parts) parts.push_back(p.to_json_value());
      json::Value inner = json::Value::object();
      inner.set("parts", json::Value(std::move(parts)));
      return wrap(name, std::move(inner));
    }
    case 3: {
      const auto& a = std::get<Assistant>(value_);
      json::Value::Array calls;
      for (const ToolCallInfo& c : a.tool_calls) {
        json::Value call = json::Value::object();
        call.set("id", c.id);
        call.set("name", c.name);
        call.set("arguments", c.arguments);
        calls.push_back(std::move(call));
      }
      json::Value inner = json::Value::object();
      // Absent content becomes a default-constructed Value, so the "content" key is present in
      // both forms.
      inner.set("content", a.content ? json::Value(*a.content) : json::Value());
      inner.set("tool_calls", json::Value(std::move(calls)));
      return wrap(name, std::move(inner));
    }
    default: {
      const auto& r = std::get<ToolResult>(value_);
      json::Value inner = json::Value::object();
      inner.set("tool_call_id", r.tool_call_id);
      inner.set("content", r.content);
      return wrap(name, std::move(inner));
    }
  }
}

}  // namespace kelo::llm
