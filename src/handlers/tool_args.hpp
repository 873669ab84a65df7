// Helpers for the arguments and results of tool calls.
//
//   parse_tool_arguments(R"({"a":"x","n":1.0})")   -> {a: "x", n: "1.0"}   (never fails; not an
//                                                     object or not JSON -> empty)
//   substitute_args("${args.a}-${args.b}", {a: x})  -> "x-${args.b}"        (raw, nothing escaped)
//   truncate_tool_output(text)                       -> unchanged up to 4000 bytes, else the first
//                                                     4000 bytes (char boundary) + "...\n[truncated at 4000 chars]"
//   no_resume_placeholder("deploy")                  -> the result a fork records instead of running
//                                                     a no_resume tool
#pragma once
#include <map>
#include <string>
#include <string_view>

namespace kelo::handlers {

using ArgumentMap = std::map<std::string, std::string, std::less<>>;

inline constexpr std::size_t kToolOutputCap = 4000;

ArgumentMap parse_tool_arguments(std::string_view arguments);
std::string substitute_args(std::string_view tpl, const ArgumentMap& args);
std::string truncate_tool_output(std::string_view text);
std::string no_resume_placeholder(std::string_view tool_name);

}  // namespace kelo::handlers
