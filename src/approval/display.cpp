/*
 * Forwards to text::visible so that approval texts show their control characters escaped.
 */
#include "approval/display.hpp"

#include "platform/text/visible.hpp"

namespace kelo::approval {

std::string visible_text(std::string_view text) { return text::visible(text); }

}  // namespace kelo::approval
