/*
 * Shapes a step's history for the model: groups messages into turns, masks the tool results of old
 * exchanges, drops the oldest exchanges and estimates a list's size. group_turns underlies the
 * rest: an assistant message together with the tool results that follow it forms one exchange, and
 * every other message is a turn of its own. mask_old_observations and forget_old_turns count and
 * cut by exchanges only. Masking keeps each assistant message, with its text cut to 200 bytes, and
 * replaces each result with a one-line placeholder naming the tool, its key argument, the status
 * and the result's size.
 */
#include "runtime/context/context_window.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf8.hpp"

namespace kelo::runtime {
namespace {

using llm::Message;

constexpr std::size_t kAssistantKeepBytes = 200;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Names the argument member that identifies a call of a built-in tool in its placeholder; other
// tools get an empty name and fall back to the first string member.
std::string_view key_member_for(std::string_view tool) {
  if (tool == "read_file" || tool == "write_file") return "path";
  if (tool == "web_search") return "query";
  if (tool == "web_scrape") return "url";
  if (tool == "read_memory" || tool == "write_memory") return "key";
  if (tool == "execute_shell_command") return "command";
  return {};
}

// The key argument's string value, or nothing.
std::optional<std::string> key_argument(std::string_view tool, std::string_view arguments) {
  auto parsed = json::parse(arguments);
  if (!parsed) return std::nullopt;
  const json::Object* obj = parsed->as_object();
  if (!obj) return std::nullopt;
  std::string_view member = key_member_for(tool);
  if (!member.empty()) {
    const json::Value* v = parsed->find(member);
    if (v && v->is_string()) return *v->as_string();
    return std::nullopt;
  }
  // For tools without a named member, the first string member in the object's own order is taken;
  // unparsable or non-object arguments give nothing.
  for (const auto& [name, value] : *obj) {
    if (value.is_string()) return *value.as_string();
  }
  return std::nullopt;
}

// Example: read_file with {"path":"a.txt"} and a 1234-byte result gives "[masked:
// read_file("a.txt") → ok, 1234 chars]"; without a string key argument the quoted part is left
// out.
std::string placeholder(std::string_view tool, std::string_view arguments, const std::string& result) {
  std::string_view status = is_error_result(result) ? "error" : "ok";
  std::string key;
  if (auto k = key_argument(tool, arguments)) key = key_arg_preview(*k);
  if (!key.empty()) {
    return fmt::format("[masked: {}(\"{}\") \u2192 {}, {} chars]", tool, key, status, result.size());
  }
  return fmt::format("[masked: {} \u2192 {}, {} chars]", tool, status, result.size());
}

}  // namespace

void append_masked_exchange(std::vector<Message>& out, std::span<const Message> exchange) {
  // The exchange must start with an assistant message followed only by tool results, as
  // group_turns builds it; both are dereferenced without a check.
  const auto& assistant = *exchange.front().get_if<Message::Assistant>();
  Message::Assistant masked = assistant;
  // Text over 200 bytes is cut on a UTF-8 boundary and gets the 3-byte ellipsis; the tool calls
  // stay as they were.
  if (masked.content && masked.content->size() > kAssistantKeepBytes) {
    std::string cut(text::truncate_utf8(*masked.content, kAssistantKeepBytes));
    cut += kEllipsis;
    masked.content = std::move(cut);
  }
  out.emplace_back(std::move(masked));
  for (const Message& m : exchange.subspan(1)) {
    const auto& result = *m.get_if<Message::ToolResult>();
    // A result whose id matches no call shows "unknown" with "{}", which gives "[masked: unknown →
    // ok, N chars]" or "→ error".
    std::string_view name = "unknown";
    std::string_view args = "{}";
    // The later call wins when two share an id: scan from the back.
    for (auto it = assistant.tool_calls.rbegin(); it != assistant.tool_calls.rend(); ++it) {
      if (it->id == result.tool_call_id) {
        name = it->name;
        args = it->arguments;
        break;
      }
    }
    out.emplace_back(Message::ToolResult{result.tool_call_id, placeholder(name, args, result.content)});
  }
}

// The status is read from the result text's prefix only; any other text counts as ok.
bool is_error_result(std::string_view text) noexcept {
  return text.starts_with("[tool error]") || text.starts_with("[denied") || text.starts_with("[rejected") ||
         text.starts_with("[requires approval");
}

std::vector<Turn> group_turns(std::span<const Message> messages) {
  std::vector<Turn> turns;
  std::size_t i = 0;
  while (i < messages.size()) {
    // An assistant message with no following results is still an exchange of one message; a tool
    // result with no assistant message before it is a single.
    if (messages[i].get_if<Message::Assistant>()) {
      std::size_t end = i + 1;
      while (end < messages.size() && messages[end].get_if<Message::ToolResult>()) ++end;
      turns.push_back({Turn::Kind::Exchange, i, end});
      i = end;
    } else {
      turns.push_back({Turn::Kind::Single, i, i + 1});
      ++i;
    }
  }
  return turns;
}

std::vector<Message> mask_old_observations(std::span<const Message> messages, std::uint64_t window) {
  // Leading system and user messages (variant indices 0 to 2) are never masked and are not grouped
  // into turns.
  std::size_t head = 0;
  while (head < messages.size()) {
    std::size_t k = messages[head].index();
    if (k > 2) break;  // System, User, UserMultimodal
    ++head;
  }
  if (head == messages.size()) return {messages.begin(), messages.end()};
  std::vector<Turn> turns = group_turns(messages.subspan(head));
  std::uint64_t w = 0;
  for (const Turn& t : turns) w += t.is_exchange() ? 1 : 0;
  // Example: window 10 and 13 exchanges mask the oldest 3; singles between them are copied
  // unchanged.
  if (w <= window) return {messages.begin(), messages.end()};
  std::uint64_t to_mask = w - window;
  std::vector<Message> out;
  out.reserve(messages.size());
  out.insert(out.end(), messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(head));
  auto rest = messages.subspan(head);
  for (const Turn& t : turns) {
    if (t.is_exchange() && to_mask > 0) {
      --to_mask;
      append_masked_exchange(out, rest.subspan(t.start, t.end - t.start));
    } else {
      out.insert(out.end(), rest.begin() + static_cast<std::ptrdiff_t>(t.start),
                 rest.begin() + static_cast<std::ptrdiff_t>(t.end));
    }
  }
  return out;
}

std::vector<Message> forget_old_turns(std::span<const Message> messages, std::uint64_t limit) {
  std::vector<Turn> turns = group_turns(messages);
  std::uint64_t d = 0;
  for (const Turn& t : turns) d += t.is_exchange() ? 1 : 0;
  // Example: limit 2 and 5 exchanges give drop 3, so everything up to the end of the third
  // exchange, singles included, is dropped; limit 0 drops everything up to the last exchange's
  // end.
  if (d <= limit) return {messages.begin(), messages.end()};
  std::uint64_t drop = d - limit;
  std::size_t cut = 0;
  for (const Turn& t : turns) {
    if (!t.is_exchange()) continue;
    if (--drop == 0) {
      cut = t.end;
      break;
    }
  }
  return {messages.begin() + static_cast<std::ptrdiff_t>(cut), messages.end()};
}

// Texts up to 60 bytes are kept whole; longer ones are cut to 59 bytes and given the ellipsis.
std::string key_arg_preview(std::string_view text) {
  if (text.size() <= 60) return std::string(text);
  std::string out(text::truncate_utf8(text, 59));
  out += kEllipsis;
  return out;
}

namespace {

// Counts bytes of text: multimodal messages count only their text parts, assistant messages only
// their text and not their tool calls, and any other kind counts 0.
std::uint64_t message_chars(const Message& m) {
  if (auto* s = m.get_if<Message::System>()) return s->content.size();
  if (auto* u = m.get_if<Message::User>()) return u->content.size();
  if (auto* mm = m.get_if<Message::UserMultimodal>()) {
    std::uint64_t n = 0;
    for (const auto& p : mm->parts) {
      if (auto* t = std::get_if<llm::ContentPart::Text>(&p.value)) n += t->text.size();
    }
    return n;
  }
  if (auto* a = m.get_if<Message::Assistant>()) return a->content ? a->content->size() : 0;
  if (auto* r = m.get_if<Message::ToolResult>()) return r->content.size();
  return 0;
}

}  // namespace

std::uint64_t approx_context_chars(std::span<const Message> messages) {
  std::uint64_t n = 0;
  for (const Message& m : messages) n += message_chars(m);
  return n;
}

std::uint64_t approx_context_chars(const llm::MessageList& messages) {
  std::uint64_t n = 0;
  for (const Message& m : messages) n += message_chars(m);
  return n;
}

}  // namespace kelo::runtime
