/*
 * Draws the observe screen into a terminal buffer from an `ObserveApp` it only reads.
 * `draw_observe` splits the frame into three panes (runs 28 %, pipeline 32 %, events 40 %) above a
 * one-row key help, hands each pane to its drawer, and draws the fork-resume popup last, over the
 * panes. Each pane drawer renders its bordered block first and then a list or paragraph into the
 * block's inner area. The focused pane gets a cyan border. Text helpers cut by bytes at character
 * boundaries or by display columns, so wide characters and zero-width marks are never split.
 */
#include "cli/observe/draw.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text/utf8.hpp"
#include "platform/time/time.hpp"
#include "platform/tui/layout.hpp"
#include "platform/tui/widgets.hpp"
#include "platform/tui/width.hpp"

namespace kelo::cli::observe {

using tui::Color;
using tui::Line;
using tui::Span;
using tui::Style;

namespace {

Style fg(Color c) { return Style{}.fg(c); }
Style gray() { return fg(Color::dark_gray()); }

Color tone_color(RowTone tone) {
  switch (tone) {
    case RowTone::Plain: return Color::reset();
    case RowTone::Green: return Color::green();
    case RowTone::Red: return Color::red();
    case RowTone::Yellow: return Color::yellow();
    case RowTone::Cyan: return Color::cyan();
    case RowTone::Magenta: return Color::magenta();
    case RowTone::Dim: return Color::dark_gray();
  }
  // Reached only by a value outside the named enumerators; it draws in the terminal's default
  // colour.
  return Color::reset();
}

Color run_color(RunStatus s) {
  switch (s) {
    case RunStatus::Running: return Color::yellow();
    case RunStatus::Ok: return Color::green();
    case RunStatus::Failed: return Color::red();
  }
  return Color::reset();
}

std::string_view node_glyph(NodeStatus s) {
  switch (s) {
    case NodeStatus::Pending: return "·";
    case NodeStatus::Running: return "◷";
    case NodeStatus::Ok: return "✓";
    case NodeStatus::Failed: return "✗";
  }
  return "?";
}
Color node_color(NodeStatus s) {
  switch (s) {
    case NodeStatus::Pending: return Color::dark_gray();
    case NodeStatus::Running: return Color::yellow();
    case NodeStatus::Ok: return Color::green();
    case NodeStatus::Failed: return Color::red();
  }
  return Color::reset();
}
std::string_view node_name(NodeStatus s) {
  switch (s) {
    case NodeStatus::Pending: return "Pending";
    case NodeStatus::Running: return "Running";
    case NodeStatus::Ok: return "Ok";
    case NodeStatus::Failed: return "Failed";
  }
  return "";
}

// The limit is in bytes, not columns, so a line of wide characters can still take more than `n`
// columns.
std::string bytes_cut(std::string_view s, std::size_t n) { return std::string(text::truncate_utf8(s, n)); }

// A run id longer than `n` bytes: its head, "…" and its tail (where the ids of one pipeline differ),
// at most n - 1 bytes of it, cut at characters, as the table of `kelo runs` cuts them.
std::string id_cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // With n = 50 the head keeps at most 24 bytes and the tail at most 25. With the "…" added, the
  // result is never longer than the limit.
  const std::size_t keep_tail = n - (n - 1) / 2 - 1;
  std::string_view head = text::truncate_utf8(s, (n - 1) / 2);
  std::size_t tail = s.size() - keep_tail;
  while (tail < s.size() && !text::is_char_boundary(s, tail)) ++tail;
  return std::string(head) + "…" + std::string(s.substr(tail));
}

// Columns of the character at s[pos], which it passes; a control character counts as its escaped
// form, as the buffer draws it.
std::size_t next_char_columns(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  int w = tui::char_width(text::decode_utf8(s, pos));
  // A negative width marks a control character; its raw bytes are measured the way the buffer
  // shows them escaped.
  return w >= 0 ? std::size_t(w) : tui::display_width(s.substr(start, pos - start));
}

// The longest prefix of s taking at most `cols` columns, and the longest suffix of s taking at
// most `cols` columns that starts on a character of some width (a zero-width mark stays with the
// character before it).
std::string prefix_columns(std::string_view s, std::size_t cols) {
  std::size_t pos = 0, w = 0;
  while (pos < s.size()) {
    // `p` is a scratch cursor, so `pos` only moves past characters that fit. A wide character that
    // would cross `cols` is left out whole, while zero-width marks after the last fitting
    // character are still kept.
    std::size_t p = pos;
    std::size_t add = next_char_columns(s, p);
    if (w + add > cols) break;
    w += add;
    pos = p;
  }
  return std::string(s.substr(0, pos));
}
std::string suffix_columns(std::string_view s, std::size_t cols) {
  std::vector<std::pair<std::size_t, std::size_t>> chars;  // offset, columns
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    chars.emplace_back(start, next_char_columns(s, pos));
  }
  // Walking back from the end, `from` only moves to characters with width. For "ab" + a combining
  // accent + "c" with cols 2, the result is "b", the accent, then "c".
  std::size_t w = 0, from = s.size();
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) {
    if (w + it->second > cols) break;
    w += it->second;
    if (it->second > 0) from = it->first;
  }
  return std::string(s.substr(from));
}

// The longest prefix of s that takes at most `cols` columns (at least one character).
std::string first_columns(std::string_view s, std::size_t cols, std::size_t& used_bytes) {
  std::string out = prefix_columns(s, cols);
  // When the first character alone is wider than `cols` (a two-column character with cols 1), it
  // is taken anyway. Without this, the wrap loop in `draw_events` would never consume any input.
  if (out.empty() && !s.empty()) {
    std::size_t pos = 0;
    text::decode_utf8(s, pos);
    out = std::string(s.substr(0, pos));
  }
  // Callers advance through their text by this byte count, not by columns.
  used_bytes = out.size();
  return out;
}

std::string local_time(const time::Timestamp& t, std::string_view pattern) {
  return time::format(t, pattern, time::Zone::Local);
}

tui::Block pane_block(std::string title, bool focused) {
  tui::Block b;
  b.title = std::move(title);
  b.border_style = focused ? fg(Color::cyan()).bold() : gray();
  return b;
}

// The background of the selected row in the runs and events lists.
Style highlight() { return Style{}.bg(Color::rgb(40, 55, 90)).bold(); }

// Wider than 24 columns: its first 10 columns, "…", its last 12.
std::string short_parent(const std::string& id) {
  if (tui::display_width(id) <= 24) return id;
  // At most 23 columns: 10, then the one-column ellipsis, then 12.
  return prefix_columns(id, 10) + "…" + suffix_columns(id, 12);
}

// The lines of a text: split at line feeds, a carriage return before one dropped, empty lines
// skipped.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` lets empty text and text after the last line feed each get one pass. A trailing line feed
  // yields an empty piece that is skipped, so empty text gives an empty vector.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

void draw_runs(tui::Buffer& buf, const tui::Rect& area, const ObserveApp& app) {
  std::string title = fmt::format("Runs ({})", app.runs.size());
  if (app.frozen) title += " · frozen";
  // The title counts every loaded run; " · frozen" shows when the list is not following the store.
  auto block = pane_block(title, app.focus == Pane::Runs);
  block.render(buf, area);
  tui::List list;
  for (const auto& run : app.runs) {
    tui::ListItem item;
    std::string duration = run.duration ? format_duration(*run.duration) : "—";
    // Each run is one list item of two or three lines: status and pipeline with start time and
    // duration, the prompt capped at 80 bytes, and the fork origin if the run is a fork.
    item.lines.push_back(Line({Span{fmt::format("{} ", status_glyph(run.status)), fg(run_color(run.status))},
                               Span{run.pipeline, Style{}.bold()}, Span{"  ", {}},
                               Span{fmt::format("{} · {}", local_time(run.started_at, "%m-%d %H:%M"), duration), gray()}}));
    item.lines.push_back(Line::plain("  " + bytes_cut(run.prompt, 80), gray()));
    if (run.fork)
      item.lines.push_back(Line::plain(
          fmt::format("  ↩ from {}:{}", short_parent(run.fork->parent_stream_id), run.fork->fork_at_step),
          fg(Color::magenta())));
    list.items.push_back(std::move(item));
  }
  // With no runs no row is selected, since `selected_run` could not name one.
  if (!app.runs.empty()) list.selected = app.selected_run;
  list.highlight_style = highlight();
  list.highlight_symbol = "» ";
  list.render(buf, tui::Block::inner(area));
}

// A count of zero or less gives an empty string, which is why callers pass signed fills that may
// go negative.
std::string repeat(std::string_view s, long n) {
  std::string out;
  for (long i = 0; i < n; ++i) out += s;
  return out;
}

void graph_lines(std::vector<Line>& lines, const PipelineView& view, const ObserveApp& app, std::size_t pane_width) {
  // Box width is the pane width less its two border columns, kept between 24 and 60. A 40-column
  // pane gives w = 38 and inner = 36.
  const std::size_t w = std::clamp<std::size_t>(pane_width >= 2 ? pane_width - 2 : 0, 24, 60);
  const std::size_t inner = w - 2;
  const bool can_select = app.focus == Pane::Pipeline && app.selected_node < view.nodes.size();
  // The selected node is highlighted only while the pipeline pane has focus; it is matched by id.
  const std::string* selected_id = can_select ? &view.nodes[app.selected_node].id : nullptr;
  for (std::size_t level = 0; level < view.level_sizes.size(); ++level) {
    // A vertical connector roughly centred under the box above, drawn between levels.
    if (level > 0) lines.push_back(Line::plain(std::string(inner / 2 + 1, ' ') + "│", gray()));
    std::string header =
        fmt::format(" Level {}{} ", level + 1, view.level_sizes[level] >= 2 ? " (parallel)" : "");
    // The top border is "╭─", the header, `fill` dashes and "╮", which adds up to inner + 2 = w
    // columns, the same width as the bottom border and node rows.
    long fill = long(inner) - long(tui::display_width(header) + 1);
    lines.push_back(Line::plain("╭─" + header + repeat("─", fill) + "╮", gray()));
    // Nodes are drawn in their order in `view.nodes`, filtered to the current level.
    for (const auto& node : view.nodes) {
      if (node.level != level) continue;
      const bool selected = selected_id && node.id == *selected_id;
      std::string id = node.id;
      // The row is "│ " plus the text plus " │", and the text puts 4 columns before the id. Ids
      // wider than w - 8 are cut to w - 9 columns plus "…", so `pad` stays non-negative: at w = 38
      // an id may take 30 columns.
      if (tui::display_width(id) > w - 8) {
        std::size_t used = 0;
        id = first_columns(id, w - 9, used) + "…";
      }
      std::string text = fmt::format("{} {} {}", selected ? "▸" : " ", node_glyph(node.status), id);
      Style style = fg(node_color(node.status));
      if (selected) style.bold().reversed();
      long pad = long(w) - 4 - long(tui::display_width(text));
      lines.push_back(Line({Span{"│ ", gray()}, Span{text, style},
                            Span{std::string(pad > 0 ? std::size_t(pad) : 0, ' ') + " │", gray()}}));
    }
    lines.push_back(Line::plain("╰" + repeat("─", long(inner)) + "╯", gray()));
  }
}

void draw_pipeline(tui::Buffer& buf, const tui::Rect& area, const ObserveApp& app) {
  const bool has_run = app.selected_run < app.runs.size();
  auto block = pane_block(has_run ? "Pipeline: " + app.runs[app.selected_run].pipeline : "Pipeline",
                          app.focus == Pane::Pipeline);
  block.render(buf, area);
  tui::Paragraph p;
  // When loading failed, the error is shown above whatever view is still present, followed by a
  // blank line.
  if (app.pipeline_error) {
    // The error names a file and a reason that rarely fit the pane: wrapped, unlike the graph.
    const tui::Rect inner = tui::Block::inner(area);
    for (const auto& l : text_lines(*app.pipeline_error))
      for (auto& row : tui::wrap_line(Line::plain(l, fg(Color::yellow())), inner.width)) p.lines.push_back(std::move(row));
    p.lines.push_back(Line{});
  }
  if (!app.pipeline_view) {
    p.lines.push_back(Line::plain("no pipeline selected", gray()));
  } else if (app.pipeline_view->nodes.empty()) {
    p.lines.push_back(Line::plain("(empty pipeline)", gray()));
    p.lines.push_back(Line{});
  } else {
    const PipelineView& view = *app.pipeline_view;
    // The whole pane width is passed; `graph_lines` takes off the borders itself.
    graph_lines(p.lines, view, app, area.width);
    p.lines.push_back(Line{});
    // Node details follow the selection whichever pane has focus.
    if (app.selected_node < view.nodes.size()) {
      const GraphNode& node = view.nodes[app.selected_node];
      p.lines.push_back(Line({Span{"node: ", gray()}, Span{node.id, Style{}.bold()}}));
      if (!node.label.empty()) p.lines.push_back(Line({Span{"agent: ", gray()}, Span{node.label, {}}}));
      p.lines.push_back(Line({Span{"status: ", gray()},
                              Span{fmt::format("{} {}", node_glyph(node.status), node_name(node.status)), {}}}));
    }
  }
  p.render(buf, tui::Block::inner(area));
}

void draw_events(tui::Buffer& buf, const tui::Rect& area, const ObserveApp& app) {
  auto block = pane_block(fmt::format("Events ({})", app.events.size()), app.focus == Pane::Events);
  block.render(buf, area);
  // `t0` is the inner width and `t` leaves room for the two-column "» " highlight symbol. The
  // guards keep the unsigned subtraction from wrapping in very narrow panes.
  const std::size_t t0 = area.width >= 2 ? area.width - 2u : 0;
  const std::size_t t = t0 >= 2 ? t0 - 2 : 0;
  tui::List list;
  // When earlier events are hidden, a "load earlier" row takes list index 0 and shifts every event
  // row down by one.
  const bool has_more = app.events_window_start > 0;
  if (has_more)
    list.items.push_back(tui::ListItem{{Line::plain(fmt::format("« Load earlier ({} more) — Enter", app.events_window_start),
                                                     gray().italic())}});
  // Only events from the window start onward are drawn; `expanded_events` holds indices into the
  // whole `app.events`.
  for (std::size_t i = app.events_window_start; i < app.events.size(); ++i) {
    const events::Event& e = app.events[i];
    EventRow row = observe_event_row(e);
    const std::string indent = repeat("  ", row.indent);
    Style tone = fg(tone_color(row.tone));
    Style label_style = tone;
    label_style.bold();
    tui::ListItem item;
    item.lines.push_back(Line({Span{fmt::format("{}{} ", indent, row.marker), tone},
                               Span{local_time(e.timestamp, "%H:%M:%S") + " ", gray()},
                               Span{row.label, label_style}}));
    const bool expanded =
        std::find(app.expanded_events.begin(), app.expanded_events.end(), i) != app.expanded_events.end();
    // Text columns left after the indent (two per level) and the two-space prefix, at least 10. A
    // 50-column pane at indent 1 gives 46 - 4 = 42.
    long c = long(t) - long(2 * row.indent + 2);
    std::size_t cols = std::max<long>(c, 10);
    for (const auto& line : text_lines(expanded ? row.detail : row.summary)) {
      std::string_view rest = line;
      // Each line is hard-wrapped at `cols` columns; `first_columns` always consumes at least one
      // character, so the loop ends.
      while (!rest.empty()) {
        std::size_t used = 0;
        std::string piece = first_columns(rest, cols, used);
        rest.remove_prefix(used);
        item.lines.push_back(Line::plain(indent + "  " + piece, gray()));
      }
    }
    list.items.push_back(std::move(item));
  }
  if (app.load_earlier_selected) {
    list.selected = 0;
  } else if (!app.events.empty() && app.selected_event >= app.events_window_start) {
    list.selected = app.selected_event - app.events_window_start + (has_more ? 1 : 0);
  }
  list.highlight_style = highlight();
  list.highlight_symbol = "» ";
  list.render(buf, tui::Block::inner(area));
}

void draw_popup(tui::Buffer& buf, const tui::Rect& frame, const ForkPopup& popup) {
  const bool running = std::holds_alternative<ForkRunning>(popup.phase);
  // The running phase gets a larger box to hold the live log; the other phases use 70 % × 40 %.
  tui::Rect area = running ? centered_area(80, 65, frame) : centered_area(70, 40, frame);
  // The area is cleared first so the panes underneath do not show through the popup.
  buf.clear(area);
  Color color = Color::cyan();
  std::string title = "Fork-resume", hint = "[Enter] confirm   [Esc] cancel";
  std::vector<Line> lines;
  if (std::holds_alternative<ForkConfirm>(popup.phase)) {
    lines.push_back(Line({Span{"Fork ", {}}, Span{id_cut(popup.parent_stream_id, 50), gray()}}));
    lines.push_back(Line({Span{"from step ", {}}, Span{popup.from_step, fg(Color::yellow()).bold()}, Span{"?", {}}}));
    lines.push_back(Line{});
    lines.push_back(Line::plain("Steps upstream of the fork are frozen (events copied);", gray()));
    lines.push_back(Line::plain("this step + DAG-descendants re-run against current configs.", gray()));
    lines.push_back(Line{});
    lines.push_back(Line::plain("No approval handler is attached — steps tagged", gray()));
    lines.push_back(Line::plain("RequiresHumanApproval will be denied (fail-closed).", gray()));
  } else if (running) {
    color = Color::yellow();
    title = "Fork-resume — running";
    hint = "(working — Esc to dismiss popup; fork keeps running)";
    lines.push_back(Line::plain(fmt::format("Forking from {}", popup.from_step)));
    lines.push_back(Line::plain("Re-executing downstream steps… this may take a while.", gray()));
    lines.push_back(Line{});
    if (popup.live_events.empty()) {
      lines.push_back(Line::plain("(waiting for new stream to appear…)", gray().italic()));
    } else {
      lines.push_back(Line::plain("— live log —", gray()));
      // Only the last 14 live events are shown. Each gets the first line of its summary, capped at
      // 80 bytes.
      std::size_t from = popup.live_events.size() > 14 ? popup.live_events.size() - 14 : 0;
      for (std::size_t i = from; i < popup.live_events.size(); ++i) {
        const events::Event& e = popup.live_events[i];
        EventRow row = observe_event_row(e);
        Style tone = fg(tone_color(row.tone));
        Style label_style = tone;
        label_style.bold();
        std::vector<std::string> summary = text_lines(bytes_cut(row.summary, 80));
        lines.push_back(Line({Span{fmt::format("{} ", row.marker), tone},
                              Span{local_time(e.timestamp, "%H:%M:%S") + " ", gray()}, Span{row.label, label_style},
                              Span{"  ", {}}, Span{summary.empty() ? "" : summary.front(), gray()}}));
      }
    }
  } else if (const auto* done = std::get_if<ForkDone>(&popup.phase)) {
    color = Color::green();
    title = "Fork-resume — done";
    hint = "[Enter] open new run   [Esc] dismiss";
    lines.push_back(Line::plain(done->message, fg(Color::green())));
    lines.push_back(Line{});
    lines.push_back(Line::plain(id_cut(done->new_stream_id, 60), gray()));
  } else if (const auto* failed = std::get_if<ForkFailed>(&popup.phase)) {
    color = Color::red();
    title = "Fork-resume — failed";
    hint = "[Enter/Esc] dismiss";
    for (const auto& l : text_lines(failed->error)) lines.push_back(Line::plain(l, fg(Color::red())));
  }
  // Every phase ends with a blank line and its key hint. A phase matching none of the branches
  // shows only the default cyan title and hint.
  lines.push_back(Line{});
  lines.push_back(Line::plain(hint, gray().italic()));
  tui::Block block;
  block.title = title;
  block.border_style = fg(color).bold();
  block.render(buf, area);
  tui::Paragraph p;
  p.lines = std::move(lines);
  // Unlike the panes, popup lines wrap to the box width.
  p.wrap = true;
  p.render(buf, tui::Block::inner(area));
}

}  // namespace

EventRow observe_event_row(const events::Event& event) {
  // Every other event keeps the row that `summarize_event` gives. For a completion only the
  // summary is replaced, and any error text is capped at 60 bytes.
  EventRow row = summarize_event(event);
  if (const auto* done = event.kind.get_if<events::PipelineCompleted>()) {
    if (done->success) {
      row.summary = done->error ? fmt::format("pipeline={} ok error={}", done->pipeline,
                                              text::truncate_utf8(*done->error, 60))
                                : fmt::format("pipeline={} ok", done->pipeline);
    } else {
      row.summary = done->error ? fmt::format("pipeline={} FAIL error={}", done->pipeline,
                                              text::truncate_utf8(*done->error, 60))
                                : fmt::format("pipeline={} FAIL", done->pipeline);
    }
  }
  return row;
}

tui::Rect centered_area(std::uint16_t percent_x, std::uint16_t percent_y, const tui::Rect& area) {
  // Clamping keeps `100 - percent` from wrapping below zero. Each margin is half of what is left,
  // rounded down: 65 gives 17, 65, 17.
  percent_x = std::min<std::uint16_t>(percent_x, 100);
  percent_y = std::min<std::uint16_t>(percent_y, 100);
  using tui::Constraint;
  auto rows = tui::split(area, tui::Direction::Vertical,
                         {Constraint::percentage(static_cast<std::uint16_t>((100 - percent_y) / 2)),
                          Constraint::percentage(percent_y),
                          Constraint::percentage(static_cast<std::uint16_t>((100 - percent_y) / 2))});
  auto cols = tui::split(rows[1], tui::Direction::Horizontal,
                         {Constraint::percentage(static_cast<std::uint16_t>((100 - percent_x) / 2)),
                          Constraint::percentage(percent_x),
                          Constraint::percentage(static_cast<std::uint16_t>((100 - percent_x) / 2))});
  return cols[1];
}

void draw_observe(tui::Buffer& frame, const ObserveApp& app) {
  using tui::Constraint;
  const tui::Rect area = frame.area();
  // The panes get every row but the last, which holds the key help.
  auto rows = tui::split(area, tui::Direction::Vertical, {Constraint::min(1), Constraint::length(1)});
  auto cols = tui::split(rows[0], tui::Direction::Horizontal,
                         {Constraint::percentage(28), Constraint::percentage(32), Constraint::percentage(40)});
  draw_runs(frame, cols[0], app);
  draw_pipeline(frame, cols[1], app);
  draw_events(frame, cols[2], app);
  tui::Paragraph footer;
  footer.lines.push_back(Line::plain(
      fmt::format("q quit  Tab cycle  ↑↓ nav  Enter expand/focus  f freeze ({})  r refresh  R fork-resume",
                  app.frozen ? "frozen" : "live"),
      gray()));
  footer.render(frame, rows[1]);
  // Drawn after the footer so the popup covers everything beneath it.
  if (app.fork_popup) draw_popup(frame, area, *app.fork_popup);
}

}  // namespace kelo::cli::observe
