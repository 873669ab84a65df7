// The display row of one event, shared by every listing of events (`kelo events`, the observe
// screen, the run-observability tools): a marker, a label, a one-line summary and a multi-line
// detail, coloured by a tone and indented by a nesting level fixed per kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "events/event.hpp"

namespace kelo::cli {

enum class RowTone : std::uint8_t { Plain, Green, Red, Yellow, Cyan, Magenta, Dim };

struct EventRow {
  std::string label;
  std::string summary;
  std::string detail;
  std::string_view marker;
  RowTone tone = RowTone::Plain;
  std::uint8_t indent = 0;
};

// Reads only the kind and payload; every event gives a row.
EventRow summarize_event(const events::Event& event);

// The text shown for an absent figure.
inline constexpr std::string_view kNotAvailable = "n/a";

}  // namespace kelo::cli
