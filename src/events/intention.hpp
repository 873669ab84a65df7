#pragma once
// One action an agent step asks to take, judged by the policy gate before it runs.
// Written (never read back) as {"type":"<Kind>","data":{<fields in order>}}, e.g.
// {"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":null}}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelo::events {

// A shell drops the NUL bytes of its input and runs what is left: a command holding one is another
// command than the one the gate would read, so it is refused before it is judged and never run.
inline constexpr std::string_view kNulCommandText = "command contains a NUL byte";

struct Intention {
  struct ExecuteShellCommand {
    std::string command;
    std::optional<std::uint64_t> timeout_secs;
    friend bool operator==(const ExecuteShellCommand&, const ExecuteShellCommand&) = default;
  };
  struct WriteFile {
    std::string path;
    std::string content;
    friend bool operator==(const WriteFile&, const WriteFile&) = default;
  };
  struct ReadFile {
    std::string path;
    friend bool operator==(const ReadFile&, const ReadFile&) = default;
  };
  struct WebSearch {
    std::string query;
    friend bool operator==(const WebSearch&, const WebSearch&) = default;
  };
  struct WebScrape {
    std::string url;
    friend bool operator==(const WebScrape&, const WebScrape&) = default;
  };
  struct WriteMemory {
    std::string key;
    std::string content;
    friend bool operator==(const WriteMemory&, const WriteMemory&) = default;
  };
  struct SpawnSubAgent {
    std::string name;
    std::string task;
    friend bool operator==(const SpawnSubAgent&, const SpawnSubAgent&) = default;
  };
  struct CallCustomTool {
    std::string tool_name;
    std::string arguments;  // JSON text, written as a string
    friend bool operator==(const CallCustomTool&, const CallCustomTool&) = default;
  };
  using Variant = std::variant<ExecuteShellCommand, WriteFile, ReadFile, WebSearch, WebScrape, WriteMemory,
                               SpawnSubAgent, CallCustomTool>;
  Variant value;

  // "ExecuteShellCommand", ... (the "type" written).
  std::string_view kind_name() const noexcept;
  // "execute_shell_command", ... (the tag of IntentionEmitted/IntentionEvaluated).
  std::string_view tag() const noexcept;
  // Compact JSON text.
  std::string to_json() const;
  // A shell command holding a NUL byte (kNulCommandText).
  bool is_nul_command() const noexcept;
  friend bool operator==(const Intention&, const Intention&) = default;
};

}  // namespace kelo::events
