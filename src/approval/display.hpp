#pragma once
// Texts shown to the person who decides an approval.
#include <string>
#include <string_view>

namespace kelo::approval {

// `text` with its control characters made visible: every C0 control except line feed and tab,
// DEL and the C1 controls become `\u{hex}` (ESC is `\u{1b}`), so a request cannot redraw the
// screen or hide part of a command. Ill-formed UTF-8 becomes U+FFFD.
std::string visible_text(std::string_view text);

}  // namespace kelo::approval
