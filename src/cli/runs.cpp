/*
 * Lists the pipeline runs recorded in the project's event log for `kelo runs`. runs_command finds
 * the log, closes runs left open by ended processes, then opens the log read-only and loads the
 * run summaries through a masking reader. It writes either one run_json line per run or an aligned
 * table into an OutputBuffer that is spilled after each row. truncate_middle and shortened_id_hint
 * work as a pair: the table cuts long stream ids with "…", and the hint tells a user who pasted
 * such an id where the whole one is.
 */
#include "cli/style.hpp"
#include "cli/runs.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "cli/logview/masked_store.hpp"
#include "cli/logview/output_buffer.hpp"
#include "cli/project_store.hpp"
#include "events/store/factory.hpp"
#include "handlers/liveness.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/visible.hpp"

namespace kelo::cli {
using namespace style;

namespace {


// Colour code written before the glyph and word of a status; a value outside the three cases gets
// no colour.
const char* status_colour(RunStatus s) {
  switch (s) {
    case RunStatus::Running: return kYellow;
    case RunStatus::Ok: return kGreen;
    case RunStatus::Failed: return kRed;
  }
  return "";
}

// Pads with blanks to `width` characters; longer texts stay whole.
std::string pad(std::string_view s, std::size_t width) {
  // Counts characters rather than bytes, so the 3-byte "—" padded to 8 gets 7 blanks and lines up
  // with ASCII cells.
  std::string out(s);
  std::size_t chars = text::char_count(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace

// Width is in bytes. For example, width 10 on a 20-byte ASCII id gives h = 4 and t = 5, so the
// result is the first 4 bytes, "…", then the last 5 bytes. Head moves back and tail moves forward
// to character boundaries, so no UTF-8 sequence is split; this can only shorten the kept parts.
std::string truncate_middle(std::string_view s, std::size_t width) {
  if (s.size() <= width) return std::string(s);
  // With width 0 both sides are empty and the result is just "…".
  std::size_t h = width == 0 ? 0 : (width - 1) / 2;
  std::size_t t = width == 0 ? 0 : width - h - 1;
  std::size_t head = h;
  while (head > 0 && !text::is_char_boundary(s, head)) --head;
  std::size_t tail = s.size() - t;
  while (tail < s.size() && !text::is_char_boundary(s, tail)) ++tail;
  return std::string(s.substr(0, head)) + "…" + std::string(s.substr(tail));
}

std::string shortened_id_hint(std::string_view stream_id) {
  // Only the presence of "…" decides, so any id holding that character gets the hint.
  if (stream_id.find("…") == std::string_view::npos) return {};
  return fmt::format("hint: '{}' is shortened: the table of `kelo runs` cuts long stream ids in the middle with `…`. "
                     "Take the whole id from the stream_id of `kelo runs --raw`.",
                     stream_id);
}

// Keys are written in a fixed alphabetical order. An absent duration, error or fork becomes null,
// and started_at is RFC 3339 in UTC, while the table shows local time.
std::string run_json(const RunSummary& run) {
  std::string out = "{\"duration_ms\":";
  if (run.duration) json::write_i64(out, duration_millis(*run.duration));
  else out += "null";
  out += ",\"error\":";
  if (run.error) json::write_string(out, *run.error);
  else out += "null";
  out += ",\"fork\":";
  if (run.fork) {
    out += "{\"fork_at_step\":";
    json::write_string(out, run.fork->fork_at_step);
    out += ",\"parent_stream_id\":";
    json::write_string(out, run.fork->parent_stream_id);
    out += "}";
  } else {
    out += "null";
  }
  out += ",\"pipeline\":";
  json::write_string(out, run.pipeline);
  out += ",\"prompt\":";
  json::write_string(out, run.prompt);
  out += ",\"started_at\":";
  json::write_string(out, time::format_rfc3339_utc(run.started_at));
  out += ",\"status\":";
  json::write_string(out, status_word(run.status));
  out += ",\"stream_id\":";
  json::write_string(out, run.stream_id);
  out += "}";
  return out;
}

CommandResult runs_command(const std::optional<std::string>& pipeline, std::uint64_t limit, bool raw,
                           const std::filesystem::path& project_dir) {
  auto backend = resolve_log_to_read(project_dir);
  if (!backend) return std::unexpected(backend.error());
  if (auto present = require_store_file(*backend, project_dir); !present) return std::unexpected(present.error());
  // Runs whose process ended without closing them are closed before they are listed; a log this
  // process cannot write is listed as it is.
  handlers::close_ended_runs_quietly(*backend);
  auto store = events::open_store_async(*backend, events::StoreAccess::ReadOnly);
  if (!store) return std::unexpected(store.error().after("failed to open event store: "));
  auto runs = load_runs(masked_reads(std::move(*store)), pipeline);
  if (!runs) return std::unexpected(runs.error());
  // `limit` is 64-bit and may exceed size_t; taking the minimum with the run count first makes the
  // cast fit. For example, limit 20 with 3 runs shows 3.
  std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(limit, runs->size()));
  OutputBuffer buffer;
  std::string& out = buffer.text();
  // With --raw and no runs nothing is printed, so a reader of JSON lines gets empty output rather
  // than the prose line.
  if (shown == 0) {
    if (!raw) out = "No runs recorded yet.\n";
  } else if (raw) {
    for (std::size_t i = 0; i < shown; ++i) {
      out += run_json((*runs)[i]);
      out += '\n';
      // Each line is spilled as soon as it is built; once a write has failed, the command stops
      // without error and writes no further rows.
      buffer.spill();
      if (buffer.failed()) return {};
    }
  } else {
    // Stream ids, pipeline names and input values come from outside: the table shows them with their
    // controls escaped, and sizes its columns by what it shows.
    for (std::size_t i = 0; i < shown; ++i) {
      RunSummary& r = (*runs)[i];
      r.stream_id = text::visible(r.stream_id);
      r.pipeline = text::visible(r.pipeline);
      if (r.fork) {
        r.fork->parent_stream_id = text::visible(r.fork->parent_stream_id);
        r.fork->fork_at_step = text::visible(r.fork->fork_at_step);
      }
    }
    std::string note =
        pipeline ? fmt::format(" {}(pipeline={}){}", kDim, text::visible(*pipeline), kReset) : std::string();
    out += fmt::format("{}Runs{}: {} total, showing {}{}\n\n", kBold, kReset, runs->size(), shown, note);
    // Widths start at the header widths ("pipeline" is 8, "stream" is 6) and grow to the longest
    // shown value in bytes after escaping. The stream column is capped at 40, and longer ids are
    // cut by truncate_middle.
    std::size_t pipe_w = 8, stream_w = 6;
    for (std::size_t i = 0; i < shown; ++i) {
      pipe_w = std::max(pipe_w, (*runs)[i].pipeline.size());
      stream_w = std::max(stream_w, (*runs)[i].stream_id.size());
    }
    stream_w = std::min<std::size_t>(stream_w, 40);
    out += fmt::format("  {}{}  {}  {}  {}  {}  prompt{}\n", kDim, pad("stream", stream_w), pad("pipeline", pipe_w),
                       pad("started", 19), pad("duration", 8), pad("status", 7), kReset);
    for (std::size_t i = 0; i < shown; ++i) {
      const RunSummary& r = (*runs)[i];
      std::string fork;
      // A forked run names its parent, cut to 24 bytes, and the step it forked at.
      if (r.fork)
        fork = fmt::format("  {}↩ from {}:{}{}", kDim, truncate_middle(r.fork->parent_stream_id, 24),
                           r.fork->fork_at_step, kReset);
      // The prompt is cut to 60 before escaping, and "—" marks a run with no duration.
      out += fmt::format("  {}  {}  {}  {}  {}{} {}{}  {}{}{}{}\n", pad(truncate_middle(r.stream_id, stream_w), stream_w),
                         pad(r.pipeline, pipe_w), time::format(r.started_at, "%Y-%m-%d %H:%M", time::Zone::Local),
                         pad(r.duration ? format_duration(*r.duration) : "—", 8), status_colour(r.status),
                         status_glyph(r.status), status_word(r.status), kReset, kDim,
                         text::visible(text::truncate_utf8(r.prompt, 60)), kReset, fork);
      buffer.spill();
      if (buffer.failed()) return {};
    }
  }
  return {};
}

}  // namespace kelo::cli
