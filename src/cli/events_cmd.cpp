#include "cli/style.hpp"
#include "cli/events_cmd.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "cli/logview/event_lines.hpp"
#include "cli/project_store.hpp"
#include "events/store/factory.hpp"
#include "platform/time/time.hpp"

namespace kelo::cli {
using namespace style;

namespace {


const char* tone_style(RowTone tone) {
  switch (tone) {
    case RowTone::Plain: return "";
    case RowTone::Green: return kGreen;
    case RowTone::Red: return kRed;
    case RowTone::Yellow: return kYellow;
    case RowTone::Cyan: return kCyan;
    case RowTone::Magenta: return kMagenta;
    case RowTone::Dim: return kDim;
  }
  return "";
}

void emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

void format_event_line(std::string& out, const events::Event& event, bool verbose) {
  EventRow row = summarize_event(event);
  std::string indent(2 * row.indent, ' ');
  out += fmt::format("{}{}#{:<4} {}{} {}{}{}{} {}source={}{}\n", indent, kDim, event.sequence,
                     time::format(event.timestamp, "%H:%M:%S%.3f"), kReset, tone_style(row.tone), kBold,
                     event.kind.kind_tag(), kReset, kDim, event.source, kReset);
  const std::string& text = verbose ? row.detail : row.summary;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      out += indent;
      out += "  ";
      if (row.tone != RowTone::Plain) out += kDim;
      out += line;
      out += kReset;
      out += '\n';
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

CommandResult events_command(const std::optional<std::string>& stream, const std::optional<std::string>& kind,
                             std::uint64_t limit, bool raw, bool verbose, const std::filesystem::path& project_dir) {
  auto backend = resolve_project_store(project_dir);
  if (!backend) return std::unexpected(backend.error());
  if (auto present = require_store_file(*backend); !present) return std::unexpected(present.error());
  auto store = events::open_store_async(*backend);
  if (!store) return std::unexpected("failed to open event store: " + store.error().to_string());

  auto matches = [&](const events::Event& e) { return !kind || e.kind.kind_tag() == *kind; };
  std::vector<events::Event> selected;
  std::string out;
  if (stream) {
    auto all = (*store)->read_stream(*stream, 1);
    if (!all) return std::unexpected("failed to read stream: " + all.error().to_string());
    for (auto& e : *all) {
      if (selected.size() >= limit) break;
      if (matches(e)) selected.push_back(std::move(e));
    }
    if (selected.empty()) {
      if (!raw) emit(fmt::format("No events found in stream '{}'.\n", *stream));
      return {};
    }
    if (!raw) {
      out += fmt::format("{}Stream '{}'{}: {} event(s){}\n\n", kBold, *stream, kReset, selected.size(),
                         kind ? fmt::format(" {}(filtered: {}){}", kDim, *kind, kReset) : std::string());
    }
  } else {
    auto all = (*store)->read_all(0, limit);
    if (!all) return std::unexpected("failed to read events: " + all.error().to_string());
    for (auto& e : *all)
      if (matches(e)) selected.push_back(std::move(e));
    if (selected.empty()) {
      if (!raw) emit("No events in the store.\n");
      return {};
    }
    if (!raw) {
      auto streams = (*store)->list_streams();
      if (!streams) return std::unexpected("failed to list streams: " + streams.error().to_string());
      out += fmt::format("{}Event store{}: {} stream(s), showing up to {} event(s)\n", kBold, kReset, streams->size(),
                         limit);
      for (const auto& [id, count] : *streams) out += fmt::format("  {}{}{}: {} event(s)\n", kDim, id, kReset, count);
      out += "\n";
    }
  }
  for (const auto& e : selected) {
    if (raw) {
      e.write_json(out);
      out += '\n';
    } else {
      format_event_line(out, e, verbose);
    }
    // Keep memory flat on large logs.
    if (out.size() > (1u << 16)) {
      emit(out);
      out.clear();
    }
  }
  emit(out);
  return {};
}

}  // namespace kelo::cli
