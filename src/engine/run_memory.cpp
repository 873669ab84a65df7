/*
 * Copies entries out of one run's map under its shared mutex, so no caller keeps a reference into
 * the map; put replaces an entry under the exclusive lock.
 */
#include "engine/run_memory.hpp"

#include <mutex>

namespace kelo::engine {

std::optional<MemoryEntry> RunMemory::get(std::string_view key) const {
  std::shared_lock g(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void RunMemory::put(std::string key, MemoryEntry entry) {
  std::unique_lock g(mu_);
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

std::unordered_map<std::string, MemoryEntry> RunMemory::snapshot() const {
  std::shared_lock g(mu_);
  return entries_;
}

}  // namespace kelo::engine
