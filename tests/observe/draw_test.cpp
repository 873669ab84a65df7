#include <gtest/gtest.h>

#include "cli/observe/draw.hpp"
#include "fixture.hpp"
#include "platform/tui/buffer.hpp"
#include "platform/tui/width.hpp"

namespace kelo::cli::observe {
namespace {

using testing::ObserveProject;

// The rows of a frame drawn at a fixed size.
std::vector<std::string> frame_rows(const ObserveApp& a, std::uint16_t w, std::uint16_t h, tui::Buffer* out = nullptr) {
  tui::Buffer b(tui::Rect{0, 0, w, h});
  draw_observe(b, a);
  std::vector<std::string> rows;
  for (std::uint16_t y = 0; y < h; ++y) rows.push_back(b.row_text(y));
  if (out) *out = b;
  return rows;
}

std::string column(const std::string& row, std::size_t from, std::size_t count) {
  // Cells of the row from column `from`, `count` columns (narrow text only).
  std::size_t pos = 0, col = 0;
  while (col < from && pos < row.size()) {
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(row[pos]);
    len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    pos += len;
    ++col;
  }
  std::size_t start = pos;
  for (std::size_t i = 0; i < count && pos < row.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(row[pos]);
    pos += c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
  }
  return row.substr(start, pos - start);
}

bool contains(const std::vector<std::string>& rows, const std::string& s) {
  for (const auto& r : rows)
    if (r.find(s) != std::string::npos) return true;
  return false;
}

TEST_F(ObserveProject, ScreenAtFixedSizes) {
  ASSERT_TRUE(run("main"));
  ASSERT_FALSE(run("broken"));
  ObserveApp a = app();
  ASSERT_TRUE(observe_refresh(a));
  a.selected_run = 1;
  ASSERT_TRUE(load_pipeline_view(a));
  a.focus = Pane::Pipeline;
  a.selected_node = 1;
  tui::Buffer buf;
  auto rows = frame_rows(a, 120, 40, &buf);
  // Columns: runs 0..33, pipeline 34..71 (W = 36), events 72..119.
  EXPECT_TRUE(rows[0].starts_with("┌Runs (2)─")) << rows[0];
  EXPECT_EQ(column(rows[0], 34, 38), "┌Pipeline: main──────────────────────┐");
  EXPECT_TRUE(column(rows[0], 72, 48).starts_with("┌Events (")) << rows[0];
  EXPECT_TRUE(column(rows[1], 1, 20).starts_with("  ✗ broken  ")) << rows[1];
  EXPECT_TRUE(column(rows[3], 1, 20).starts_with("» ✓ main  ")) << rows[3];
  // The selected run's rows carry the highlight background and bold.
  EXPECT_EQ(buf.at(5, 3).style.bg_color, tui::Color::rgb(40, 55, 90));
  EXPECT_EQ(buf.at(5, 4).style.bg_color, tui::Color::rgb(40, 55, 90));
  EXPECT_EQ(buf.at(5, 1).style.bg_color.kind, tui::Color::Kind::Default);
  std::vector<std::string> graph;
  for (int y = 1; y <= 16; ++y) graph.push_back(column(rows[y], 35, 36));
  std::vector<std::string> expected = {
      "╭─ Level 1 ────────────────────────╮",
      "│   ✓ a                            │",
      "╰──────────────────────────────────╯",
      "                  │                 ",
      "╭─ Level 2 (parallel) ─────────────╮",
      "│ ▸ ✓ b                            │",
      "│   ✓ c                            │",
      "╰──────────────────────────────────╯",
      "                  │                 ",
      "╭─ Level 3 ────────────────────────╮",
      "│   ✓ d                            │",
      "╰──────────────────────────────────╯",
      "                                    ",
      "node: b                             ",
      "agent: tool:greet                   ",
      "status: ✓ Ok                        ",
  };
  EXPECT_EQ(graph, expected);
  // The selected node is reversed and bold only while the pipeline pane has the focus.
  EXPECT_TRUE(buf.at(37, 6).style.add & tui::kReversed);
  EXPECT_TRUE(rows[39].starts_with("q quit  Tab cycle  ↑↓ nav  Enter expand/focus  f freeze (live)  r refresh  R fork-resume"))
      << rows[39];
  EXPECT_TRUE(contains(rows, "Pipeline done"));
  EXPECT_TRUE(contains(rows, "pipeline=main ok"));

  a.frozen = true;
  a.focus = Pane::Runs;
  rows = frame_rows(a, 120, 40, &buf);
  EXPECT_TRUE(rows[0].starts_with("┌Runs (2) · frozen─")) << rows[0];
  EXPECT_NE(rows[39].find("f freeze (frozen)"), std::string::npos);
  EXPECT_FALSE(buf.at(37, 6).style.add & tui::kReversed);
  EXPECT_TRUE(contains(rows, "│   ✓ b"));

  // A failed run reads as failed, not "ok", though its completion carries no error text.
  a.selected_run = 0;
  ASSERT_TRUE(load_pipeline_view(a));
  rows = frame_rows(a, 120, 40);
  EXPECT_TRUE(contains(rows, "pipeline=broken FAIL")) << rows[20];
  EXPECT_FALSE(contains(rows, "pipeline=broken ok"));

  // Narrow terminals: boxes keep 24 columns and are cut at the pane's edge; nothing overflows.
  for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{60, 12}, {30, 5}, {10, 2}, {1, 1}}) {
    rows = frame_rows(a, w, h);
    ASSERT_EQ(rows.size(), h);
  }
  rows = frame_rows(a, 60, 20);
  EXPECT_EQ(column(rows[1], 18, 17), "╭─ Level 1 ──────");  // pipeline pane of 19: W = 24, cut
  EXPECT_EQ(column(rows[1], 35, 1), "│");
}

TEST_F(ObserveProject, WideAndHostileTextFromTheLog) {
  auto s = store();
  const std::string id = "pipeline-main-wide";
  auto req = events::Event::create(id, events::PipelineRequested{"main", {{"task", "日本語のテキスト\x1b[31mred"}}}, "t");
  ASSERT_TRUE(s->append(req));
  auto started = events::Event::create(id, events::WorkflowNodeStarted{"a", "説明\x1b]0;pwned\x07 end"}, "t");
  ASSERT_TRUE(s->append(started));
  auto forked = events::Event::create(id, events::ResumeForked{"pipeline-main-0123456789abcdef", uuid::Uuid::new_v4(), "b"}, "t");
  ASSERT_TRUE(s->append(forked));
  ObserveApp a = app();
  ASSERT_TRUE(observe_refresh(a));
  ASSERT_TRUE(load_pipeline_view(a));
  tui::Buffer buf;
  auto rows = frame_rows(a, 200, 30, &buf);
  EXPECT_TRUE(contains(rows, "  task=日本語のテキスト^[[31mred")) << rows[2];
  EXPECT_TRUE(contains(rows, "  ↩ from pipeline-m…456789abcdef:b")) << rows[3];
  EXPECT_TRUE(contains(rows, "説明^[]0;pwned^G end"));
  std::string bytes = tui::render_diff(tui::Buffer(), buf);
  EXPECT_EQ(bytes.find("\x1b[31mred"), std::string::npos);
  EXPECT_EQ(bytes.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(bytes.find('\x07'), std::string::npos);
  // Wide characters take two cells: the right border of the runs pane stays in its column.
  rows = frame_rows(a, 120, 30, &buf);
  for (int y = 1; y < 28; ++y) EXPECT_EQ(buf.at(33, static_cast<std::uint16_t>(y)).symbol, "│") << y;

  // Expanded text wraps at the pane's width in columns.
  a.focus = Pane::Events;
  a.selected_event = 1;
  a.expanded_events = {1};
  rows = frame_rows(a, 60, 20, &buf);
  for (int y = 1; y < 18; ++y) EXPECT_EQ(buf.at(59, static_cast<std::uint16_t>(y)).symbol, "│") << y;
}

// The pipeline pane's text of rows 1.. of a 120-column frame (inner columns 35..70), row by row,
// blanks at the right end dropped; rows stop at the first empty one.
std::vector<std::string> pipeline_pane_rows(const tui::Buffer& buf) {
  std::vector<std::string> out;
  for (std::uint16_t y = 1; y + 1 < buf.area().height; ++y) {
    std::string row;
    for (std::uint16_t x = 35; x < 71; ++x) row += buf.at(x, y).symbol;
    while (!row.empty() && row.back() == ' ') row.pop_back();
    if (row.empty()) break;
    out.push_back(row);
  }
  return out;
}

TEST(Draw, CutsAndWrapsCountColumns) {
  // A forked run's parent id is shortened by columns: 10, "…", the last 12. Wide characters take
  // two; 24 columns or fewer stay whole.
  struct Case {
    std::string parent, shown;
  } cases[] = {
      {"pipeline-main-0123456789abcdef", "pipeline-m…456789abcdef"},
      {"日本語日本語日本語日本語", "日本語日本語日本語日本語"},            // 24 columns
      {"日本語日本語日本語日本語x", "日本語日本…本語日本語x"},             // 25 columns in 13 characters
      {"x日本語のパイプライン-0123456789abcdef", "x日本語の…456789abcdef"},  // no half of a wide character
  };
  for (const auto& c : cases) {
    ObserveApp a;
    RunSummary run;
    run.stream_id = "pipeline-main-2";
    run.pipeline = "main";
    run.fork = RunFork{c.parent, "b"};
    a.runs.push_back(run);
    auto rows = frame_rows(a, 200, 20);
    EXPECT_TRUE(contains(rows, "  ↩ from " + c.shown + ":b")) << c.parent << "\n" << rows[3];
  }

  // The pipeline pane's error is wrapped inside the pane, at blanks, or inside a word of wide
  // characters with nothing lost; the pane's right border stays where it is.
  const std::string latin =
      "pipeline config not loadable: failed to read config file: /tmp/project/pipelines/main.yml: "
      "No such file or directory (os error 2)";
  const std::string wide = "pipeline config not loadable: パイプライン設定ファイルを読み込めませんでした（権限がありません）";
  for (const std::string& error : {latin, wide}) {
    ObserveApp a;
    RunSummary run;
    run.stream_id = "pipeline-main-1";
    run.pipeline = "main";
    a.runs.push_back(run);
    a.pipeline_error = error;
    tui::Buffer buf;
    auto rows = frame_rows(a, 120, 40, &buf);
    auto lines = pipeline_pane_rows(buf);
    ASSERT_GE(lines.size(), 3u) << error;
    // Only the blank at a break is dropped.
    auto no_blanks = [](std::string t) { return std::erase(t, ' '), t; };
    std::string joined;
    for (const auto& line : lines) {
      EXPECT_LE(tui::display_width(line), 36u) << line;
      joined += line;
    }
    EXPECT_EQ(no_blanks(joined), no_blanks(error));
    for (std::uint16_t y = 1; y < 38; ++y) EXPECT_EQ(buf.at(71, y).symbol, "│") << y;
    EXPECT_TRUE(contains(rows, "no pipeline selected"));
  }
}

TEST(Draw, PopupPhases) {
  ObserveApp a;
  RunSummary run;
  run.stream_id = "pipeline-main-1";
  run.pipeline = "main";
  a.runs.push_back(run);
  ForkPopup p;
  p.parent_stream_id = "pipeline-main-1";
  p.from_step = "b";
  a.fork_popup = p;
  auto rows = frame_rows(a, 100, 30);
  EXPECT_TRUE(contains(rows, "┌Fork-resume─"));
  EXPECT_TRUE(contains(rows, "Fork pipeline-main-1"));
  EXPECT_TRUE(contains(rows, "from step b?"));
  EXPECT_TRUE(contains(rows, "[Enter] confirm   [Esc] cancel"));
  a.fork_popup->phase = ForkRunning{};
  rows = frame_rows(a, 100, 30);
  EXPECT_TRUE(contains(rows, "┌Fork-resume — running"));
  EXPECT_TRUE(contains(rows, "(waiting for new stream to appear…)"));
  for (int i = 0; i < 20; ++i)
    a.fork_popup->live_events.push_back(events::Event::create("n", events::WorkflowNodeStarted{"n" + std::to_string(i), ""}, "t"));
  rows = frame_rows(a, 100, 30);
  EXPECT_TRUE(contains(rows, "— live log —"));
  EXPECT_FALSE(contains(rows, "WF:n5 "));
  EXPECT_TRUE(contains(rows, "WF:n6"));
  EXPECT_TRUE(contains(rows, "WF:n19"));
  a.fork_popup->phase = ForkFailed{"pipeline completed with errors on stream pipeline-main-2 and a long tail of words"};
  rows = frame_rows(a, 60, 30);
  EXPECT_TRUE(contains(rows, "┌Fork-resume — failed"));
  EXPECT_TRUE(contains(rows, "pipeline completed with errors on"));  // wrapped inside the popup
  EXPECT_TRUE(contains(rows, "[Enter/Esc] dismiss"));
  a.fork_popup->phase = ForkDone{"pipeline-main-2", "Forked to new stream."};
  rows = frame_rows(a, 100, 30);
  EXPECT_TRUE(contains(rows, "Forked to new stream."));
  EXPECT_TRUE(contains(rows, "[Enter] open new run   [Esc] dismiss"));

  // Run ids past their room are cut in the middle with "…", keeping the end where ids differ.
  const std::string id = "pipeline-summarise-the-week-0b8c3e1a-52f4-4c1e-9d2a-7f3b6c5d4e21";
  a.fork_popup = p;
  a.fork_popup->parent_stream_id = id;
  rows = frame_rows(a, 160, 30);
  EXPECT_TRUE(contains(rows, "Fork pipeline-summarise-the-w…f4-4c1e-9d2a-7f3b6c5d4e21"));
  a.fork_popup->phase = ForkDone{id, "Forked to new stream."};
  rows = frame_rows(a, 160, 30);
  EXPECT_TRUE(contains(rows, "pipeline-summarise-the-week-0…1a-52f4-4c1e-9d2a-7f3b6c5d4e21"));
  a.fork_popup->phase = ForkDone{"pipeline-main-0b8c3e1a-52f4-4c1e-9d2a-7f3b6c5d4e21", "Forked to new stream."};
  rows = frame_rows(a, 160, 30);
  EXPECT_TRUE(contains(rows, "pipeline-main-0b8c3e1a-52f4-4c1e-9d2a-7f3b6c5d4e21"));  // whole in its 60 bytes
}

}  // namespace
}  // namespace kelo::cli::observe
