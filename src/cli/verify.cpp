/*
 * Implements `kelo verify`: it opens the project's SQLite event log read-only and checks the hash
 * chain of one named stream or of every stream. Each check yields counts of verified events and of
 * legacy events that are exempt from the chain. An error that marks the log as damaged ends the
 * command at once. With a single stream, a broken chain is the command's error. Over all streams,
 * each failure is printed as its own line, and the command fails only after the whole list.
 */
#include "cli/verify.hpp"

#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/project_store.hpp"
#include "events/store/factory.hpp"
#include "platform/text/visible.hpp"

namespace kelo::cli {

namespace {

// A damaged log leaves nothing to verify: said before what happened and what to do.
std::string unverifiable(const events::StoreError& e, std::string_view what) {
  // A damaged log ignores `what` and gets its own lead-in; any other error passes `what` to the
  // error's after form.
  return e.damaged ? "cannot verify the log: " + e.to_string() : e.after(what);
}

}  // namespace

CommandResult verify_command(const std::optional<std::string>& stream, const std::filesystem::path& project_dir) {
  const events::StoreBackend backend{events::StoreBackend::Sqlite{project_dir / ".kelo" / "events.db"}};
  // The store file must already exist; the read-only open below is not attempted on a missing
  // file, and require_store_file's error is passed on unchanged.
  if (auto present = require_store_file(backend, project_dir); !present) return std::unexpected(present.error());
  auto store = events::open_store(backend, events::StoreAccess::ReadOnly);
  if (!store) return std::unexpected(unverifiable(store.error(), "failed to open event store: "));

  if (stream) {
    auto counts = (*store)->verify_chain(*stream);
    // Damage is checked first so that it is not reported as a broken chain of this one stream.
    if (!counts && counts.error().damaged) return std::unexpected(unverifiable(counts.error(), ""));
    if (!counts)
      return std::unexpected(fmt::format("stream '{}': hash chain BROKEN — {}", *stream, counts.error().to_string()));
    const std::string id = text::visible(*stream);
    // Four outcomes: nothing at all, only legacy events, both kinds, or only chained events. For
    // example, 0 verified and 3 legacy prints the "exempt, nothing to verify" line.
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
  if (!streams) return std::unexpected(unverifiable(streams.error(), "failed to list streams: "));
  if (streams->empty()) {
    print_flushed("No streams in the store. Nothing to verify.\n");
    return {};
  }
  bool all_ok = true;
  // `count` is the stream's event total from the listing and is printed as the denominator; for
  // example, 5 verified of 7 with 2 legacy prints "5/7 events OK (2 legacy, pre-hash — exempt)".
  for (const auto& [raw_id, count] : *streams) {
    auto counts = (*store)->verify_chain(raw_id);
    // Damage aborts the whole run, whereas a chain failure is only recorded and the loop goes on
    // to the next stream.
    if (!counts && counts.error().damaged) return std::unexpected(unverifiable(counts.error(), ""));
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
  // Any failed stream makes the command fail after every line is printed; the success total
  // appears only when none failed.
  if (!all_ok) return std::unexpected("hash chain verification failed for one or more streams");
  print_flushed(fmt::format("All {} stream(s) verified successfully.\n", streams->size()));
  return {};
}

}  // namespace kelo::cli
