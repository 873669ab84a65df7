#pragma once
// The channel factories registered by `build_approval_channels`, and what they share.
#include <memory>
#include <string>

#include "approval/channel.hpp"

namespace kelo::approval {

// Type "terminal" (TerminalChannelConfig) and type "telegram" (TelegramChannelConfig).
std::unique_ptr<ApprovalChannelFactory> make_terminal_factory();
std::unique_ptr<ApprovalChannelFactory> make_telegram_factory();

// The reason given to `reserve_standard_input`, empty when standard input is free.
std::string standard_input_reservation();

}  // namespace kelo::approval
