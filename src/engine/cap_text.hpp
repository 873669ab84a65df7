// The cut of long tool output.
//
// Caps count bytes of UTF-8 text. A text of at most `cap` bytes is returned unchanged; a longer
// one keeps its longest prefix of at most `cap` bytes that ends on a character boundary, followed
// by "...\n[truncated at {cap} chars]" (the marker says "chars" although the cap counts bytes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo::engine {

// The caps of the outputs that are cut.
inline constexpr std::size_t kCapQuoted = 2000;     // stdout/stderr inside failure texts, HTTP error bodies
inline constexpr std::size_t kCapShell = 4000;      // stdout of a successful shell command
inline constexpr std::size_t kCapHttpBody = 8000;   // body of a 2xx HTTP response
inline constexpr std::size_t kCapReadFile = 8000;   // contents returned by read_file

std::string cap_text(std::string_view text, std::size_t cap);
// The form of a cut text: `head` (already cut, at most `cap` bytes) and the marker.
std::string cut_text(std::string_view head, std::size_t cap);

// cap_text with the cap 4000.
inline std::string truncate_tool_output(std::string_view text) { return cap_text(text, kCapShell); }

}  // namespace kelo::engine
