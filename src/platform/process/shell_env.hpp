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
//
// Others name a server of the user's session that runs what it is asked to outside any wall kelo
// puts up: a terminal multiplexer that opens a window (`TMUX`), an ssh or gpg agent that signs as
// the user, the session bus, a display server that takes keystrokes, an editor or terminal with
// remote control, a container engine. A command of a session has no business with them, so they
// never reach one either; nor does a variable the caller withholds (kelo's own credentials).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.hpp"

namespace kelo::process {

// True for the names above (every `BASH_FUNC_` name, whatever follows the prefix).
bool is_shell_startup_variable(std::string_view name);

// True for the names of a session's servers above.
bool is_session_server_variable(std::string_view name);

// True for the variables a shell and its commands cannot do without (PATH, HOME, the user's name,
// the terminal, the locale, the time zone, the temporary directory): a setting that reads one of
// them is no credential, and withholding it would break every command.
bool is_shell_basic_variable(std::string_view name);

// This process's environment without the shell start-up variables, the session's servers and the
// `withheld` names (but the basic ones above), in its order; an entry without '=' or with an empty
// name is left out, and of two entries with one name the first (the one getenv finds) is kept.
Env shell_environment(const std::vector<std::string>& withheld = {});

}  // namespace kelo::process
