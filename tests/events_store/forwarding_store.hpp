// A store that hands every call to another one; tests derive from it to make one operation fail.
// Paged stream reads are left to the interface's own form over `read_stream`, so an override of
// `read_stream` covers them too.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/store/store.hpp"

namespace kelo::events::testing {

// Each override calls the same-named method on `inner_` with its arguments unchanged and returns
// that result as is, so a subclass changes one operation by overriding only it while the rest keep
// the inner store's behaviour. The class adds no state or checks of its own beyond `inner_`, and
// calls reach the inner store in the order callers make them.
class ForwardingStore : public EventStore {
 public:
  // Every method dereferences `inner_` without a check, so `inner` must not be null.
  explicit ForwardingStore(EventStorePtr inner) : inner_(std::move(inner)) {}

  // The event goes through by reference, so whatever sequence the inner store writes into it is
  // what the caller sees afterwards.
  StoreResult<std::uint64_t> append(Event& e) override { return inner_->append(e); }
  StoreResult<std::vector<Event>> read_stream(std::string_view s, std::uint64_t from) override {
    return inner_->read_stream(s, from);
  }
  StoreResult<std::vector<Event>> read_all(std::uint64_t f, std::uint64_t l) override { return inner_->read_all(f, l); }
  StoreResult<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_ids(std::uint64_t f,
                                                                              std::uint64_t l) override {
    return inner_->read_all_with_ids(f, l);
  }
  StoreResult<std::vector<StoredEvent>> read_kinds(std::span<const std::string_view> k, std::uint64_t f,
                                                   std::uint64_t l) override {
    return inner_->read_kinds(k, f, l);
  }
  StoreResult<std::vector<StoredEvent>> read_stream_family(std::string_view s, std::string_view p, std::uint64_t f,
                                                           std::uint64_t l) override {
    return inner_->read_stream_family(s, p, f, l);
  }
  // The store watcher tests use this to learn the starting position, so overriding it is how a
  // test makes that lookup fail.
  StoreResult<std::uint64_t> max_global_id() override { return inner_->max_global_id(); }
  StoreResult<std::uint64_t> last_sequence(std::string_view s) override { return inner_->last_sequence(s); }
  StoreResult<std::uint64_t> count(std::string_view s, std::optional<std::string_view> k) override {
    return inner_->count(s, k);
  }
  StoreResult<ChainCounts> verify_chain(std::string_view s) override { return inner_->verify_chain(s); }
  StoreResult<std::vector<std::pair<std::string, std::uint64_t>>> list_streams() override {
    return inner_->list_streams();
  }
  StoreResult<std::vector<Event>> find_unmatched(std::string_view a, std::string_view b) override {
    return inner_->find_unmatched(a, b);
  }
  StoreResult<void> checkpoint() override { return inner_->checkpoint(); }

 private:
  // The only member, shared by every forwarding call.
  EventStorePtr inner_;
};

}  // namespace kelo::events::testing
