// The argument mappers of the built-in tools: each reads a call's JSON argument text and fills the
// Intention the policy gate judges. They check nothing and never fail: text that is not a JSON
// object, a missing member or a member that is not a string gives the empty text; `timeout_secs`
// is present only for a JSON integer in 0..2^64-1 written without fraction or exponent.
#pragma once

#include <string_view>

#include "events/intention.hpp"

namespace kelo::runtime {

using IntentionMapper = events::Intention (*)(std::string_view arguments);

events::Intention map_execute_shell_command(std::string_view arguments);
events::Intention map_write_file(std::string_view arguments);
events::Intention map_read_file(std::string_view arguments);
events::Intention map_write_memory(std::string_view arguments);
events::Intention map_spawn_sub_agent(std::string_view arguments);

// The mapper of a built-in name (the five above), nullptr for any other name.
IntentionMapper builtin_mapper(std::string_view tool_name);

}  // namespace kelo::runtime
