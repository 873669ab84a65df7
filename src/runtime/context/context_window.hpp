// The context window of an agent step: pure operations on a conversation that keep it inside a
// budget without losing its shape. None of them takes a lock or fails; inputs are never changed.
//
//   group_turns            Exchange = an Assistant message and the ToolResults right after it;
//                          every other message is a Single. Only exchanges count as turns.
//   mask_old_observations  the newest `window` exchanges stay verbatim; older assistant texts over
//                          200 bytes are cut (+ "…"), older tool results become one line:
//                          [masked: read_file("a.txt") → ok, 120 chars]
//   forget_old_turns       keeps only the newest `limit` exchanges and what follows the cut.
//   approx_context_chars   the byte measure of a list: texts, text parts and results, no tool calls.
//
// All lengths and cuts count bytes and end on a UTF-8 character boundary.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/message/message.hpp"
#include "llm/message/message_list.hpp"

namespace kelo::runtime {

struct Turn {
  enum class Kind { Exchange, Single };
  Kind kind = Kind::Single;
  std::size_t start = 0;  // Exchange: [start, end); Single: start is the index, end = start + 1
  std::size_t end = 0;
  bool is_exchange() const noexcept { return kind == Kind::Exchange; }
  friend bool operator==(const Turn&, const Turn&) = default;
};

std::vector<Turn> group_turns(std::span<const llm::Message> messages);

std::vector<llm::Message> mask_old_observations(std::span<const llm::Message> messages, std::uint64_t window);

// Appends the masked form of one exchange: `exchange` is an Assistant message and its ToolResults.
void append_masked_exchange(std::vector<llm::Message>& out, std::span<const llm::Message> exchange);

std::vector<llm::Message> forget_old_turns(std::span<const llm::Message> messages, std::uint64_t limit);

// At most 60 bytes whole; longer: cut to at most 59 bytes and "…" appended.
std::string key_arg_preview(std::string_view text);

std::uint64_t approx_context_chars(std::span<const llm::Message> messages);
std::uint64_t approx_context_chars(const llm::MessageList& messages);

// Whether a tool result text reports a failure: it begins with "[tool error]", "[denied",
// "[rejected" or "[requires approval".
bool is_error_result(std::string_view text) noexcept;

}  // namespace kelo::runtime
