// One frame of the observe screen drawn from its state: runs, the step graph, the event timeline,
// the key help and the fork-resume popup.
#pragma once

#include <cstdint>

#include "cli/logview/event_lines.hpp"
#include "cli/observe/state.hpp"
#include "platform/tui/buffer.hpp"

namespace kelo::cli::observe {

// Draws the whole screen into `frame` (its area is the terminal); reads `app` only.
void draw_observe(tui::Buffer& frame, const ObserveApp& app);

// The rectangle X % wide and Y % high centred in `area`.
tui::Rect centered_area(std::uint16_t percent_x, std::uint16_t percent_y, const tui::Rect& area);

// The display row of an event as the screen shows it: a pipeline completion is worded by its
// `success` ("ok", "FAIL", "FAIL error=…", "ok error=…"), never "ok" for a failed run.
EventRow observe_event_row(const events::Event& event);

}  // namespace kelo::cli::observe
