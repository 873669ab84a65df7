// Reader for `.env` files.
//
// Syntax: one `KEY=VALUE` entry per line; blank lines and lines starting with `#` are skipped; an
// optional `export ` prefix; KEY is [A-Za-z_][A-Za-z0-9_.]*; VALUE is either
//   - unquoted: trimmed, ending at ` #` (an inline comment),
//   - single-quoted: taken literally,
//   - double-quoted: may span lines, with the escapes \n \r \t \" \\ \$,
// and unquoted and double-quoted values expand `${NAME}` from the process environment (entries
// set earlier from the same file included). The first entry the reader rejects (a line without
// `=`, an invalid key, an unterminated quote, text after a closing quote) ends the file there.
#pragma once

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
  std::vector<Entry> entries;  // in file order, up to the first rejected one
  bool complete = true;        // false when an entry was rejected
  std::size_t stopped_at_line = 0;  // 1-based line of the rejected entry
};

// `lookup` resolves `${NAME}` references; it sees the entries already accepted from this text
// through `on_entry` side effects of the caller, so it is consulted lazily, entry by entry.
ParseResult parse(std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& lookup,
                  const std::function<void(const Entry&)>& on_entry = {});

// Loads a file into the process environment: each key is set unless the environment already holds
// a valid UTF-8 value for it (so within the file the first occurrence wins). Linear in the size of
// the file and of the environment. Returns false when the file could not be read (a path holding
// a NUL byte included). Nothing is printed. Not safe while other threads read the environment.
bool load_file(const std::filesystem::path& path);

}  // namespace kelo::dotenv
