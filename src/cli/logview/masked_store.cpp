/*
 * Wraps an event store so that every read returning events hands back copies whose payload texts
 * have the process's registered secrets masked. The wrapper forwards each call to the inner store
 * and passes each vector of events through one masking template. That template asks the secret
 * registry for its masker at each read. Writes, counts, the stream list, chain checks and
 * checkpoints reach the inner store unchanged.
 */
#include "cli/logview/masked_store.hpp"

#include "events/bus/payload_mask.hpp"
#include "platform/text/secret_mask.hpp"

namespace kelo::cli {
namespace {

using events::Event;
using events::StoreResult;
using events::StoredEvent;

// These three overloads cover every element shape the reads return: a bare event, a stored event,
// and a global id paired with an event. Only the payload kind is rewritten, so sequence, timestamp
// and ids stay as read.
void mask(Event& e, const text::SecretMasker& m) { events::mask_payload(e.kind, m); }
void mask(StoredEvent& e, const text::SecretMasker& m) { events::mask_payload(e.event.kind, m); }
void mask(std::pair<std::uint64_t, Event>& e, const text::SecretMasker& m) { events::mask_payload(e.second.kind, m); }

// A failed read returns its error untouched. The masker is fetched once per call, so a secret
// registered between two reads is masked from the second read on. An empty masker returns the
// vector without walking it.
template <class T>
StoreResult<std::vector<T>> masked(StoreResult<std::vector<T>> read) {
  if (!read) return read;
  const auto masker = text::registered_secrets();
  if (masker->empty()) return read;
  for (T& e : *read) mask(e, *masker);
  return read;
}

// Only the overrides whose results hold events wrap them in masked; every other call returns the
// inner store's answer as is.
class MaskedReads final : public events::EventStore {
 public:
  explicit MaskedReads(events::EventStorePtr inner) : inner_(std::move(inner)) {}

  // The appended event reaches the inner store as given: nothing is masked on the way in.
  StoreResult<std::uint64_t> append(Event& event) override { return inner_->append(event); }
  StoreResult<void> append_batch(std::span<Event> events, std::size_t* failed_index) override {
    return inner_->append_batch(events, failed_index);
  }
  StoreResult<std::vector<Event>> read_stream(std::string_view stream_id, std::uint64_t from_seq) override {
    return masked(inner_->read_stream(stream_id, from_seq));
  }
  StoreResult<std::vector<Event>> read_stream_batch(std::string_view stream_id, std::uint64_t from_seq,
                                                    std::uint64_t limit) override {
    return masked(inner_->read_stream_batch(stream_id, from_seq, limit));
  }
  StoreResult<std::vector<Event>> read_all(std::uint64_t from_global_seq, std::uint64_t limit) override {
    return masked(inner_->read_all(from_global_seq, limit));
  }
  StoreResult<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_ids(std::uint64_t from_global_seq,
                                                                              std::uint64_t limit) override {
    return masked(inner_->read_all_with_ids(from_global_seq, limit));
  }
  StoreResult<std::vector<StoredEvent>> read_kinds(std::span<const std::string_view> kind_tags,
                                                   std::uint64_t from_global_seq, std::uint64_t limit) override {
    return masked(inner_->read_kinds(kind_tags, from_global_seq, limit));
  }
  StoreResult<std::vector<StoredEvent>> read_stream_family(std::string_view stream_id, std::string_view prefix,
                                                           std::uint64_t from_global_seq,
                                                           std::uint64_t limit) override {
    return masked(inner_->read_stream_family(stream_id, prefix, from_global_seq, limit));
  }
  StoreResult<std::uint64_t> max_global_id() override { return inner_->max_global_id(); }
  StoreResult<std::uint64_t> last_sequence(std::string_view stream_id) override {
    return inner_->last_sequence(stream_id);
  }
  StoreResult<std::uint64_t> count(std::string_view stream_id, std::optional<std::string_view> kind_tag) override {
    return inner_->count(stream_id, kind_tag);
  }
  // Verification runs inside the inner store on what it holds, not on masked copies, so the hash
  // chains are checked against the stored texts.
  StoreResult<events::ChainCounts> verify_chain(std::string_view stream_id) override {
    return inner_->verify_chain(stream_id);
  }
  StoreResult<std::vector<std::pair<std::string, std::uint64_t>>> list_streams() override {
    return inner_->list_streams();
  }
  StoreResult<std::vector<Event>> find_unmatched(std::string_view kind_tag,
                                                 std::string_view matching_kind_tag) override {
    return masked(inner_->find_unmatched(kind_tag, matching_kind_tag));
  }
  StoreResult<void> checkpoint() override { return inner_->checkpoint(); }

 private:
  events::EventStorePtr inner_;
};

}  // namespace

// The inner store is moved into the wrapper, which keeps it alive for as long as the returned
// pointer is shared.
events::EventStorePtr masked_reads(events::EventStorePtr store) {
  return std::make_shared<MaskedReads>(std::move(store));
}

}  // namespace kelo::cli
