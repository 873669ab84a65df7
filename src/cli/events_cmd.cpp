#include "cli/style.hpp"
#include "cli/events_cmd.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <limits>

#include "cli/logview/event_lines.hpp"
#include "cli/logview/masked_store.hpp"
#include "cli/logview/output_buffer.hpp"
#include "cli/exit.hpp"
#include "cli/project_store.hpp"
#include "cli/runs.hpp"
#include "config/unknown_keys.hpp"
#include "events/event_kind.hpp"
#include "events/store/factory.hpp"
#include "events/store/stream_pager.hpp"
#include "platform/text/visible.hpp"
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

}  // namespace

// The texts of an event (model and tool output, request values, its source) come from outside:
// their controls are shown escaped, between the listing's own styles.
void format_event_line(std::string& out, const events::Event& event, bool verbose) {
  EventRow row = summarize_event(event);
  std::string indent(2 * row.indent, ' ');
  out += fmt::format("{}{}#{:<4} {}{} {}{}{}{} {}source={}{}\n", indent, kDim, event.sequence,
                     time::format(event.timestamp, "%H:%M:%S%.3f"), kReset, tone_style(row.tone), kBold,
                     event.kind.kind_tag(), kReset, kDim, text::visible(event.source), kReset);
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
      text::append_visible(out, line);
      out += kReset;
      out += '\n';
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

namespace {

// The way on for a kind filter that names no kind: kinds are matched as stored (`response_ready`),
// so a kind's type name or a near miss is pointed at its tag. Empty for a known tag.
std::string kind_hint(const std::optional<std::string>& kind) {
  if (!kind) return {};
  std::vector<std::string_view> tags(std::begin(events::kKindTags), std::end(events::kKindTags));
  for (std::string_view tag : tags)
    if (tag == *kind) return {};
  for (std::size_t i = 0; i < events::kKindCount; ++i)
    if (events::kKindNames[i] == *kind)
      return fmt::format("hint: kinds are written as stored: `-k {}`", events::kKindTags[i]);
  std::string lowered;
  for (char c : *kind) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (auto near = config::closest_key(lowered, tags))
    return fmt::format("hint: `{}` is no kind of event; did you mean `{}`? (kinds are written as stored, "
                       "as `kelo events --raw` shows them)",
                       text::visible(*kind), *near);
  return fmt::format("hint: `{}` is no kind of event; kinds are written as stored (`response_ready`, "
                     "`tool_call_completed`, ...), as `kelo events --raw` shows them",
                     text::visible(*kind));
}

// The way on for a stream that holds nothing: a run's stream is `pipeline-<name>-<id>`, so a bare
// pipeline name is pointed at the runs of that pipeline.
std::string stream_hint(std::string_view stream) {
  if (std::string hint = shortened_id_hint(stream); !hint.empty()) return text::visible(hint);
  if (stream.empty() || stream.starts_with("pipeline-") ||
      stream.find_first_of(" \t\n/") != std::string_view::npos)
    return {};
  return fmt::format("hint: run streams are named `pipeline-<name>-<id>`; `kelo runs -p {}` lists the runs of "
                     "pipeline `{}` with their stream ids",
                     text::visible(stream), text::visible(stream));
}

void write_hints(OutputBuffer& p, std::initializer_list<std::string> hints) {
  bool flushed = false;
  for (const auto& hint : hints) {
    if (hint.empty()) continue;
    if (!flushed) p.flush();
    flushed = true;
    write_err(hint + "\n");
  }
}

// Events are read a page at a time and printed as they come, so a long listing holds one page.
constexpr std::uint64_t kPage = 256;
constexpr std::uint64_t kLargestBound = std::numeric_limits<std::int64_t>::max();

void print_selected(OutputBuffer& p, const events::Event& e, bool raw, bool verbose) {
  if (raw) {
    e.write_json(p.text());
    p.text() += '\n';
  } else {
    format_event_line(p.text(), e, verbose);
  }
  p.spill();
}

// One stream: the oldest `limit` matching events, read page by page until that many are found.
CommandResult list_stream(events::EventStore& store, const std::string& stream, const std::optional<std::string>& kind,
                          std::uint64_t limit, bool raw, bool verbose) {
  auto matches = [&](const events::Event& e) { return !kind || e.kind.kind_tag() == *kind; };
  OutputBuffer p;
  // The styled header counts the selected events, so they are gathered first (never more than
  // `limit`); raw lines go out as they are read.
  std::vector<events::Event> selected;
  std::uint64_t found = 0;
  bool held = false;  // the stream holds events, of any kind
  events::StreamPager pages(store, stream);
  while (found < limit && !pages.done()) {
    const std::uint64_t want = kind ? kPage : std::min(kPage, limit - found);
    auto page = pages.next(want);
    if (!page) return std::unexpected(page.error().after("failed to read stream: "));
    held = held || !page->empty();
    for (auto& e : *page) {
      if (found >= limit) break;
      if (!matches(e)) continue;
      ++found;
      if (raw) print_selected(p, e, raw, verbose);
      else selected.push_back(std::move(e));
    }
    if (p.failed()) return {};
  }
  if (found == 0) {
    if (!raw && kind && held)
      p.text() += fmt::format("No events of kind '{}' in stream '{}'.\n", text::visible(*kind), text::visible(stream));
    else if (!raw)
      p.text() += fmt::format("No events found in stream '{}'.\n", text::visible(stream));
    write_hints(p, {kind_hint(kind), stream_hint(stream)});
    return {};
  }
  if (!raw) {
    p.text() += fmt::format("{}Stream '{}'{}: {} event(s){}\n\n", kBold, text::visible(stream), kReset,
                            selected.size(),
                            kind ? fmt::format(" {}(filtered: {}){}", kDim, text::visible(*kind), kReset)
                                 : std::string());
    for (const auto& e : selected) {
      print_selected(p, e, raw, verbose);
      if (p.failed()) return {};
    }
  }
  return {};
}

// The whole log: the matches among its oldest `limit` events, read page by page.
CommandResult list_log(events::EventStore& store, const std::optional<std::string>& kind, std::uint64_t limit, bool raw,
                       bool verbose) {
  auto matches = [&](const events::Event& e) { return !kind || e.kind.kind_tag() == *kind; };
  OutputBuffer p;
  bool any = false;
  std::uint64_t read = 0;
  std::uint64_t from_id = 0;
  while (read < limit) {
    // A bound the store refuses is passed on whole, so the listing fails as one read of it would.
    const std::uint64_t want = limit > kLargestBound ? limit : std::min(kPage, limit - read);
    auto page = store.read_all_with_ids(from_id, want);
    if (!page) return std::unexpected(page.error().after("failed to read events: "));
    read += page->size();
    for (const auto& [id, e] : *page) {
      if (!matches(e)) continue;
      if (!any && !raw) {
        // The header comes before the first event; it needs the stream list.
        auto streams = store.list_streams();
        if (!streams) return std::unexpected(streams.error().after("failed to list streams: "));
        p.text() += fmt::format("{}Event store{}: {} stream(s), showing up to {} event(s)\n", kBold, kReset,
                               streams->size(), limit);
        for (const auto& [sid, count] : *streams)
          p.text() += fmt::format("  {}{}{}: {} event(s)\n", kDim, text::visible(sid), kReset, count);
        p.text() += "\n";
      }
      any = true;
      print_selected(p, e, raw, verbose);
      if (p.failed()) return {};
    }
    if (page->size() < want) break;
    from_id = page->back().first;
  }
  // A kind that matched nothing among events that are there is said as such.
  if (!any && !raw && kind && read > 0)
    p.text() += read < limit ? fmt::format("No events of kind '{}' in the store.\n", text::visible(*kind))
                             : fmt::format("No events of kind '{}' among the first {} event(s) of the store.\n",
                                           text::visible(*kind), read);
  else if (!any && !raw)
    p.text() += "No events in the store.\n";
  if (!any) write_hints(p, {kind_hint(kind)});
  return {};
}

}  // namespace

CommandResult events_command(const std::optional<std::string>& stream, const std::optional<std::string>& kind,
                             std::uint64_t limit, bool raw, bool verbose, const std::filesystem::path& project_dir) {
  auto backend = resolve_log_to_read(project_dir);
  if (!backend) return std::unexpected(backend.error());
  if (auto present = require_store_file(*backend, project_dir); !present) return std::unexpected(present.error());
  auto opened = events::open_store_async(*backend, events::StoreAccess::ReadOnly);
  if (!opened) return std::unexpected(opened.error().after("failed to open event store: "));
  // Shown with the project's secrets masked, in every format: the masked copies are written, so
  // `--raw` stays JSON.
  const events::EventStorePtr store = masked_reads(std::move(*opened));
  if (stream) return list_stream(*store, *stream, kind, limit, raw, verbose);
  return list_log(*store, kind, limit, raw, verbose);
}

}  // namespace kelo::cli
