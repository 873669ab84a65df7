// RunMemory: the key-value memory of one pipeline run.
//
// Made empty at the start of every run and shared by all its steps. Writes go through
// `write_memory` (builtin_tools.hpp), which records each one as a MemoryWritten event on the bus
// before it changes the map. Lookups take the read lock, updates the write lock; no lock is held
// while publishing.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelo::events {
class EventBus;
}

namespace kelo::engine {

// The sequence recorded for every write (not the one the store assigned).
inline constexpr std::uint64_t kMemorySequenceSentinel = std::numeric_limits<std::uint64_t>::max();

struct MemoryEntry {
  std::string value;
  std::uint64_t sequence = kMemorySequenceSentinel;
  friend bool operator==(const MemoryEntry&, const MemoryEntry&) = default;
};

class RunMemory {
 public:
  explicit RunMemory(std::shared_ptr<events::EventBus> bus) : bus_(std::move(bus)) {}

  const std::shared_ptr<events::EventBus>& bus() const { return bus_; }

  // The entry of `key` (copied under the read lock).
  std::optional<MemoryEntry> get(std::string_view key) const;
  // Sets `key` (under the write lock), replacing any entry it had.
  void put(std::string key, MemoryEntry entry);
  // A copy of every entry (under the read lock).
  std::unordered_map<std::string, MemoryEntry> snapshot() const;

 private:
  std::shared_ptr<events::EventBus> bus_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, MemoryEntry> entries_;
};

}  // namespace kelo::engine
