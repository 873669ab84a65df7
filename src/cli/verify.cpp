#include "cli/verify.hpp"

#include <fmt/format.h>

#include "cli/output.hpp"
#include "events/store/factory.hpp"
#include "platform/text/visible.hpp"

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
    const std::string id = text::visible(*stream);
    if (counts->verified == 0 && counts->legacy == 0)
      print_flushed(fmt::format("Stream '{}': empty (nothing to verify).\n", id));
    else if (counts->verified == 0)
      print_flushed(fmt::format(
          "Stream '{}': {} legacy event(s) predating the hash chain — exempt, nothing to verify.\n", id,
          counts->legacy));
    else if (counts->legacy != 0)
      print_flushed(fmt::format("Stream '{}': {} event(s) verified, hash chain intact ({} legacy event(s) exempt).\n",
                                id, counts->verified, counts->legacy));
    else
      print_flushed(fmt::format("Stream '{}': {} event(s) verified, hash chain intact.\n", id, counts->verified));
    return {};
  }

  auto streams = (*store)->list_streams();
  if (!streams) return std::unexpected("failed to list streams: " + streams.error().to_string());
  if (streams->empty()) {
    print_flushed("No streams in the store. Nothing to verify.\n");
    return {};
  }
  bool all_ok = true;
  for (const auto& [raw_id, count] : *streams) {
    auto counts = (*store)->verify_chain(raw_id);
    const std::string id = text::visible(raw_id);
    if (!counts) {
      all_ok = false;
      print_flushed(fmt::format("  {}: FAILED — {}\n", id, text::visible(counts.error().to_string())));
    } else if (counts->legacy == 0) {
      print_flushed(fmt::format("  {}: {}/{} events OK\n", id, counts->verified, count));
    } else {
      print_flushed(fmt::format("  {}: {}/{} events OK ({} legacy, pre-hash — exempt)\n", id, counts->verified, count,
                                counts->legacy));
    }
  }
  print_flushed("\n");
  if (!all_ok) return std::unexpected("hash chain verification failed for one or more streams");
  print_flushed(fmt::format("All {} stream(s) verified successfully.\n", streams->size()));
  return {};
}

}  // namespace kelo::cli
