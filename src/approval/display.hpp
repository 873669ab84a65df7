#pragma once
// Texts shown to the person who decides an approval.
#include <string>
#include <string_view>

namespace kelo::approval {

// `text` with its control characters made visible (text::visible: ESC is `\u{1b}`), so a request
// cannot redraw the screen or hide or reorder part of a command.
std::string visible_text(std::string_view text);

}  // namespace kelo::approval
