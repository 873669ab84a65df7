// Reader for `.env` files.
//
// Syntax: one `KEY=VALUE` entry per line; blank lines and lines starting with `#` are skipped; an
// optional `export ` prefix; KEY is [A-Za-z_][A-Za-z0-9_.-]*; VALUE is either
//   - unquoted: trimmed, ending at ` #` (an inline comment),
//   - single-quoted: taken literally,
//   - double-quoted: may span lines, with the escapes \n \r \t \" \\ \$,
// and unquoted and double-quoted values expand `${NAME}` from the process environment (entries
// set earlier from the same file included). A leading UTF-8 byte-order mark is dropped. The first
// entry the reader rejects (a line without `=`, an invalid key, an unterminated quote, text after a
// closing quote) ends the file there for `parse`; `parse_readable` passes over it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::dotenv {

struct Entry {
  std::string key;
  std::string value;
};

struct ParseResult {
  std::vector<Entry> entries;  // in file order, up to the first rejected one (`parse`)
  bool complete = true;        // false when an entry was rejected
  std::size_t stopped_at_line = 0;  // 1-based line of the rejected entry
};

// `lookup` resolves `${NAME}` references; it sees the entries already accepted from this text
// through `on_entry` side effects of the caller, so it is consulted lazily, entry by entry.
ParseResult parse(std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& lookup,
                  const std::function<void(const Entry&)>& on_entry = {});

// Every entry of the text that can be read, as `parse` reads it, each rejected entry passed over
// (reading goes on at the line after the one it began on): what another reader of the file, more
// lenient than the loader, may still take from it. `complete` and `stopped_at_line` describe the
// first rejected entry, as `parse` gives them.
ParseResult parse_readable(std::string_view text,
                           const std::function<std::optional<std::string>(const std::string&)>& lookup,
                           const std::function<void(const Entry&)>& on_entry = {});

// Why a file was not loaded.
struct LoadError {
  enum class Kind {
    Unreadable,  // it could not be opened or read (a path holding a NUL byte included)
    Directory,   // a directory (a Python virtual environment is often called `.env`)
    NotRegular,  // a FIFO, a device, a socket: one would block the reader, /dev/zero never ends
  };
  Kind kind = Kind::Unreadable;
  std::string message;  // "not a regular file", "Is a directory (os error 21)", an OS error text
};

// What a loaded file held.
struct Loaded {
  std::vector<std::string> keys;  // the keys of its entries, in file order, each once
  // The 1-based line of the first entry that could not be read, where loading stopped; 0 when
  // every line was read.
  std::size_t unreadable_line = 0;
  // The process loaded this file before (under this name or another) and met that line then.
  bool unreadable_line_known = false;
};

// A file loaded by `load_file` whose entries stopped at a line that could not be read.
struct UnreadableLine {
  std::filesystem::path file;  // as given to `load_file`
  std::size_t line = 0;
};
// Those files, each once, in the order they were loaded.
std::vector<UnreadableLine> unreadable_lines();

// The file whose `load_file` set the environment variable `key` in this process; none when no
// file did (the variable came with the environment, or is not set).
std::optional<std::filesystem::path> file_that_set(std::string_view key);

// Loads a file into the process environment: each key is set unless the environment already holds
// a valid UTF-8 value for it (so within the file the first occurrence wins). Linear in the size of
// the file and of the environment. Only a regular file is read (through a symbolic link too); the
// check is made on the opened file, so nothing can be swapped in between. Nothing is printed. Not
// safe while other threads read the environment.
std::expected<Loaded, LoadError> load_file(const std::filesystem::path& path);

}  // namespace kelo::dotenv
