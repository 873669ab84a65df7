// The environment of a shell that runs a model's or a tool's commands.
//
// Some variables make a shell run code that nobody typed: bash runs the file named by `BASH_ENV`
// when it starts, `sh -i` the one named by `ENV`; bash imports functions from `BASH_FUNC_name%%`
// (so a function called `echo` replaces the builtin), runs `PROMPT_COMMAND` before each prompt,
// takes `set -o` and `shopt` options from `SHELLOPTS` and `BASHOPTS` (xtrace then expands `PS4`,
// command substitutions included, before every command); the prompts `PS0`, `PS1` and `PS2` of an
// interactive shell are expanded the same way; zsh reads its start-up files from `ZDOTDIR`; `IFS`
// changes how every unquoted expansion is split. A `.env` file (which a model's command may be able
// to write) or the caller's environment must not be a way to run code in the next shell, so these
// never reach one.
#pragma once

#include <string_view>

#include "platform/process/process.hpp"

namespace kelo::process {

// True for the names above (every `BASH_FUNC_` name, whatever follows the prefix).
bool is_shell_startup_variable(std::string_view name);

// This process's environment without the shell start-up variables, in its order; an entry
// without '=' or with an empty name is left out, and of two entries with one name the first
// (the one getenv finds) is kept.
Env shell_environment();

}  // namespace kelo::process
