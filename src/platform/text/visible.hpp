// The form in which text from outside (model and tool output, request bodies, stream ids, file
// names, server answers) reaches a person's terminal.
//
// Line feed, tab and every printable character are copied. Each other C0 control, DEL, each C1
// control (U+0080..U+009F) and each bidirectional control (the marks U+061C, U+200E, U+200F, the
// embeddings and overrides U+202A..U+202E, the isolates U+2066..U+2069) is written `\u{hex}` with
// lowercase hex digits (ESC is `\u{1b}`), so the text can neither drive the terminal (titles,
// clipboard, links, clearing the screen) nor reorder what is shown after it. A byte that starts no well-formed UTF-8 sequence is
// shown as U+FFFD, which no terminal acts on.
#pragma once

#include <string>
#include <string_view>

namespace kelo::text {

std::string visible(std::string_view text);
void append_visible(std::string& out, std::string_view text);
// `visible` on one line: line feeds and tabs are written `\u{a}` and `\u{9}` too, so the text
// cannot fake further lines (a name, a server's message).
std::string visible_line(std::string_view text);

}  // namespace kelo::text
