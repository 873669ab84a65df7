/*
 * Rebuilds a step stream's message history incrementally, one batch of new events at a time.
 * StepHistory::update reads events from the store, and HistoryFold turns each kept event into a
 * message or a compaction summary. append_item groups those messages into turns,
 * mask_closed_exchanges rewrites exchanges that have left the observation window, and settle moves
 * messages that can no longer change into SettledRuns. append_shaped then fills a MessageList: it
 * shares the settled runs, copies the rest and masks the open last exchange on the fly. Between
 * resets, next_seq_, masked_ and settled_.size() only grow.
 */
#include "runtime/context/step_history.hpp"

#include <algorithm>
#include <map>
#include <type_traits>
#include <utility>

namespace kelo::runtime {

using events::Event;
using llm::Message;

void HistoryFold::add_range(const events::ContextCompacted& c) {
  ranges_.push_back({c.replaces_seq_range.first, c.replaces_seq_range.second, c.summary});
  // With the same lo, a later range replaces the shown one only if its hi is at least as large:
  // [5,9] then [5,12] shows [5,12], and [5,12] then [5,9] also keeps [5,12].
  auto [it, fresh] = shown_.try_emplace(ranges_.back().lo, ranges_.size() - 1);
  if (!fresh && ranges_[it->second].hi <= ranges_.back().hi) it->second = ranges_.size() - 1;
}

namespace {

template <class E>
void feed_event(E&& e, std::vector<CompactedRange>& ranges_, std::map<std::uint64_t, std::size_t>& shown_,
                std::vector<HistoryItem>& out) {
  // Texts are moved out of an event passed as an rvalue, copied from one that is not.
  auto pass = [](auto& field) -> decltype(auto) {
    if constexpr (std::is_rvalue_reference_v<E&&>) return std::move(field);
    else return std::as_const(field);
  };
  const std::uint64_t seq = e.sequence;
  bool covered = std::any_of(ranges_.begin(), ranges_.end(),
                             [&](const CompactedRange& r) { return r.lo <= seq && seq <= r.hi; });
  // An event inside any range gives no message of its own; only the event at a shown range's lo
  // yields that range's summary.
  if (covered) {
    auto it = shown_.find(seq);
    if (it != shown_.end()) {
      out.push_back({Message::system("[compacted history]\n" + ranges_[it->second].summary), seq});
      shown_.erase(it);  // once, even should a sequence repeat
    }
    return;
  }
  if (auto* u = e.kind.template get_if<events::UserMessageReceived>()) {
    out.push_back({Message(pass(u->content)), seq});
  } else if (auto* l = e.kind.template get_if<events::LlmCallCompleted>()) {
    if (l->response_message) {
      out.push_back({Message(pass(*l->response_message)), seq});
    } else {
      out.push_back({Message::assistant(l->content_preview), seq});
    }
  } else if (auto* t = e.kind.template get_if<events::ToolCallCompleted>()) {
    // An empty result falls back to its preview text.
    out.push_back({Message::tool_result(t->call_id, std::string(t->result.empty() ? pass(t->result_preview)
                                                                                 : pass(t->result))),
                   seq});
  }
}

}  // namespace

void HistoryFold::feed(const Event& e, std::vector<HistoryItem>& out) { feed_event(e, ranges_, shown_, out); }

void HistoryFold::feed(Event&& e, std::vector<HistoryItem>& out) { feed_event(std::move(e), ranges_, shown_, out); }

// Assigning a fresh object drops items, turns, ranges and runs together, so next_seq_ is 0 and the
// next read starts at the stream's first event.
void StepHistory::reset(const Source& source) {
  *this = StepHistory();
  source_ = source;
  started_ = true;
}

std::expected<void, events::StoreError> StepHistory::update(events::EventStore& store, const Source& source) {
  if (!started_ || source != source_) reset(source);
  // With a start time set, earlier events are skipped everywhere, including their compaction
  // ranges.
  auto keep = [&](const Event& e) { return !source_.start || e.timestamp >= *source_.start; };
  auto batch = store.read_stream(source_.stream_id, next_seq_);
  if (!batch) return std::unexpected(std::move(batch.error()));
  // A first read needs no check, because the pass below collects its ranges before any event is
  // fed.
  if (next_seq_ > 0) {
    // A new compaction range changes the messages of events already folded in: start over.
    bool compacted = std::any_of(batch->begin(), batch->end(), [&](const Event& e) {
      return keep(e) && e.kind.get_if<events::ContextCompacted>() != nullptr;
    });
    if (compacted) {
      reset(source);
      batch = store.read_stream(source_.stream_id, 0);
      if (!batch) {
        started_ = false;  // nothing kept: the next update reads from sequence 0 again
        return std::unexpected(std::move(batch.error()));
      }
    }
  }
  // All ranges are added before any event is fed, so coverage does not depend on where a
  // ContextCompacted event lies in the stream.
  if (next_seq_ == 0) {
    for (const Event& e : *batch)
      if (auto* c = e.kind.get_if<events::ContextCompacted>(); c && keep(e)) fold_.add_range(*c);
  }
  std::vector<HistoryItem> fresh;
  for (Event& e : *batch) {
    // next_seq_ moves past every event read, whether kept or not, so filtered events are never
    // read again.
    next_seq_ = std::max(next_seq_, e.sequence + 1);
    if (keep(e)) fold_.feed(std::move(e), fresh);
  }
  for (HistoryItem& item : fresh) append_item(std::move(item));
  // Masking comes before settle, because settle only takes items whose exchanges are already
  // masked or forgotten.
  mask_closed_exchanges();
  settle();
  return {};
}

void StepHistory::append_item(HistoryItem item) {
  const std::size_t i = items_.size();
  const bool is_result = item.message.get_if<Message::ToolResult>() != nullptr;
  const bool is_assistant = item.message.get_if<Message::Assistant>() != nullptr;
  items_.push_back(std::move(item));
  // A tool result that follows an exchange extends it; a tool result that follows a Single becomes
  // a Single itself.
  if (is_result && !turns_.empty() && turns_.back().is_exchange() && turns_.back().end == i) {
    ++turns_.back().end;
  } else if (is_assistant) {
    turns_.push_back({Turn::Kind::Exchange, i, i + 1});
    exchanges_.push_back(turns_.size() - 1);
  } else {
    turns_.push_back({Turn::Kind::Single, i, i + 1});
  }
}

namespace {

// Exchanges that forgetting drops (they are the oldest ones).
std::size_t forgotten_exchanges(std::size_t exchanges, const std::optional<std::uint64_t>& limit) {
  if (!limit || exchanges <= *limit) return 0;
  return exchanges - static_cast<std::size_t>(*limit);
}

}  // namespace

std::size_t StepHistory::forgotten() const noexcept {
  const std::size_t e0 = forgotten_exchanges(exchanges_.size(), source_.forget_after_turns);
  // With 5 exchanges and forget_after_turns 3, the first 2 are dropped, so the cut falls at the
  // end of exchange 1's turn.
  return e0 == 0 ? 0 : turns_[exchanges_[e0 - 1]].end;
}

std::size_t StepHistory::mask_target() const noexcept {
  const std::size_t d = exchanges_.size();
  const std::size_t e0 = forgotten_exchanges(d, source_.forget_after_turns);
  const std::size_t w = d - e0;
  // With 10 exchanges, forget_after_turns 6 and observation_window 2: 4 are forgotten, 6 remain,
  // and the oldest 4 of those are masked, giving a target of 8.
  return e0 + (w > source_.observation_window ? w - static_cast<std::size_t>(source_.observation_window) : 0);
}

void StepHistory::mask_closed_exchanges() {
  // Forgotten exchanges count as settled without being masked, since append_shaped never copies
  // them.
  masked_ = std::max(masked_, forgotten_exchanges(exchanges_.size(), source_.forget_after_turns));
  const std::size_t target = mask_target();
  std::vector<Message> exchange;
  std::vector<Message> masked;
  while (masked_ < target) {
    const std::size_t turn = exchanges_[masked_];
    if (turn + 1 == turns_.size()) break;  // the last turn may still gain tool results
    const Turn& t = turns_[turn];
    exchange.clear();
    masked.clear();
    // The exchange's messages are moved out, masked together, and each one is written back to the
    // item at the same offset.
    for (std::size_t i = t.start; i < t.end; ++i) exchange.push_back(std::move(items_[i].message));
    append_masked_exchange(masked, exchange);
    for (std::size_t i = t.start; i < t.end; ++i) items_[i].message = std::move(masked[i - t.start]);
    ++masked_;
  }
}

SettledRuns::SettledRuns(const SettledRuns& other) : runs_(other.runs_), size_(other.size_) {
  // With size_ 130, runs 0 and 1 are shared and run 2 is copied; with size_ 128, both runs are
  // full and shared.
  if (!runs_.empty() && size_ % kRunMessages != 0) runs_.back() = std::make_shared<Run>(*runs_.back());
}

SettledRuns& SettledRuns::operator=(const SettledRuns& other) {
  if (this != &other) *this = SettledRuns(other);
  return *this;
}

void SettledRuns::push_back(Message message) {
  const std::size_t slot = size_ % kRunMessages;
  if (slot == 0) runs_.push_back(std::make_shared<Run>());
  Run& run = *runs_.back();
  // chars is a prefix sum: chars[0] stays 0, so share measures any slot range with a single
  // subtraction.
  run.chars[slot + 1] = run.chars[slot] + approx_context_chars(std::span<const Message>(&message, 1));
  run.messages[slot] = std::move(message);
  ++size_;
}

std::uint64_t SettledRuns::share(std::size_t from, llm::MessageList& out) const {
  std::uint64_t chars = 0;
  for (std::size_t k = from / kRunMessages; k < runs_.size(); ++k) {
    const std::size_t first = k * kRunMessages;
    const std::size_t lo = std::max(from, first) - first;
    const std::size_t hi = std::min(size_ - first, kRunMessages);
    const std::shared_ptr<Run>& run = runs_[k];
    // The aliasing pointer addresses the first shared slot but owns the whole run. For example,
    // from 70 with size 130 takes slots 6..63 of run 1 and slots 0..1 of run 2.
    out.append_shared(std::shared_ptr<const Message>(run, &run->messages[lo]), hi - lo);
    chars += run->chars[hi] - run->chars[lo];
  }
  return chars;
}

std::size_t StepHistory::settled_end() const noexcept {
  return masked_ < exchanges_.size() ? turns_[exchanges_[masked_]].start : items_.size();
}

void StepHistory::settle() {
  const std::size_t settled = settled_end();
  // Items below settled_.size() keep only their sequence; their message now lives in settled_.
  for (std::size_t i = settled_.size(); i < settled; ++i) settled_.push_back(std::move(items_[i].message));
}

std::uint64_t StepHistory::append_shaped(llm::MessageList& out) const {
  const std::size_t cut = forgotten();
  std::size_t end = items_.size();
  const Turn* pending = nullptr;  // the open last exchange, when the window has passed it
  // A target beyond masked_ means the loop stopped at the open last turn, so that turn is masked
  // at copy time and the verbatim copy stops before it.
  if (masked_ < mask_target()) {
    pending = &turns_[exchanges_[masked_]];
    end = pending->start;
  }
  // Settled items lie before every item that can still change, so before `end`.
  std::uint64_t chars = 0;
  if (cut < settled_.size()) chars += settled_.share(cut, out);
  std::vector<Message> rest;
  // Copying starts at the later of the cut and the settled end, so no item is both shared and
  // copied.
  for (std::size_t i = std::max(cut, settled_.size()); i < end; ++i) rest.push_back(items_[i].message);
  if (pending) {
    std::vector<Message> exchange;
    for (std::size_t i = pending->start; i < pending->end; ++i) exchange.push_back(items_[i].message);
    append_masked_exchange(rest, exchange);
  }
  chars += approx_context_chars(rest);
  for (Message& m : rest) out.push_back(std::move(m));
  return chars;
}

}  // namespace kelo::runtime
