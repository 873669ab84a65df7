#include "cli/verify.hpp"

#include <fmt/format.h>

#include "events/store/factory.hpp"

namespace kelo::cli {

CommandResult verify_command(const std::optional<std::string>& stream, const std::filesystem::path& project_dir) {
  auto path = project_dir / ".kelo" / "events.db";
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found)
    return std::unexpected(
        fmt::format("no event store found at {}. Run a pipeline first or check --dir.", path.string()));
  auto store = events::open_store(events::StoreBackend{events::StoreBackend::Sqlite{path}}, events::StoreAccess::ReadOnly);
  if (!store) return std::unexpected("failed to open event store: " + store.error().to_string());

  if (stream) {
    auto counts = (*store)->verify_chain(*stream);
    if (!counts)
      return std::unexpected(fmt::format("stream '{}': hash chain BROKEN — {}", *stream, counts.error().to_string()));
    if (counts->verified == 0 && counts->legacy == 0)
      fmt::print("Stream '{}': empty (nothing to verify).\n", *stream);
    else if (counts->verified == 0)
      fmt::print("Stream '{}': {} legacy event(s) predating the hash chain — exempt, nothing to verify.\n", *stream,
                 counts->legacy);
    else if (counts->legacy != 0)
      fmt::print("Stream '{}': {} event(s) verified, hash chain intact ({} legacy event(s) exempt).\n", *stream,
                 counts->verified, counts->legacy);
    else
      fmt::print("Stream '{}': {} event(s) verified, hash chain intact.\n", *stream, counts->verified);
    return {};
  }

  auto streams = (*store)->list_streams();
  if (!streams) return std::unexpected("failed to list streams: " + streams.error().to_string());
  if (streams->empty()) {
    fmt::print("No streams in the store. Nothing to verify.\n");
    return {};
  }
  bool all_ok = true;
  for (const auto& [id, count] : *streams) {
    auto counts = (*store)->verify_chain(id);
    if (!counts) {
      all_ok = false;
      fmt::print("  {}: FAILED — {}\n", id, counts.error().to_string());
    } else if (counts->legacy == 0) {
      fmt::print("  {}: {}/{} events OK\n", id, counts->verified, count);
    } else {
      fmt::print("  {}: {}/{} events OK ({} legacy, pre-hash — exempt)\n", id, counts->verified, count,
                 counts->legacy);
    }
  }
  fmt::print("\n");
  if (!all_ok) return std::unexpected("hash chain verification failed for one or more streams");
  fmt::print("All {} stream(s) verified successfully.\n", streams->size());
  return {};
}

}  // namespace kelo::cli
