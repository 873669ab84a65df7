#include "platform/dotenv/dotenv.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fs/read_file.hpp"

extern char** environ;

namespace kelo::dotenv {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    if (n == 2 && c < 0xC2) return false;
    if (n == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return false;
    }
    if (n == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if (c > 0xF4 || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return false;
    }
    i += n;
  }
  return true;
}

bool key_char(char c, bool first) {
  bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  // Hyphens and dots, as common dotenv readers take them (`MY-TOKEN`, `app.key`).
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

std::string expand(std::string_view v, const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  std::string out;
  out.reserve(v.size());
  std::size_t i = 0;
  while (i < v.size()) {
    // The text up to the next reference goes over in one piece: values may be megabytes long.
    const std::size_t ref = v.find("${", i);
    const std::size_t close = ref == std::string_view::npos ? ref : v.find('}', ref + 2);
    if (close == std::string_view::npos) {
      out.append(v.substr(i));
      break;
    }
    out.append(v.substr(i, ref - i));
    if (auto val = lookup(std::string(v.substr(ref + 2, close - ref - 2)))) out += *val;
    i = close + 1;
  }
  return out;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

enum class LineKind { Blank, Entry, Rejected };

// Reads the line at `pos` (a quoted value may run over later ones). For an entry, `entry` is set,
// `next` is where the line after it begins and `line_no` counts the lines its value ran over.
LineKind read_line(std::string_view text, std::size_t pos, std::size_t& line_no, std::size_t& next, Entry& entry,
                   const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  std::size_t eol = text.find('\n', pos);
  if (eol == std::string_view::npos) eol = text.size();
  std::string_view line = text.substr(pos, eol - pos);
  next = eol + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t b = line.find_first_not_of(" \t");
  if (b == std::string_view::npos || line[b] == '#') return LineKind::Blank;
  line.remove_prefix(b);
  if (line.starts_with("export ") || line.starts_with("export\t")) {
    line.remove_prefix(7);
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
  }
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return LineKind::Rejected;
  std::string_view key = line.substr(0, eq);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  if (key.empty()) return LineKind::Rejected;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (!key_char(key[i], i == 0)) return LineKind::Rejected;
  std::string_view rest = line.substr(eq + 1);
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
  entry = Entry{std::string(key), {}};
  if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
    char quote = rest.front();
    // A quoted value may continue on later lines: search from the quote in the whole text.
    std::size_t start = static_cast<std::size_t>(rest.data() - text.data()) + 1;
    std::string value;
    std::size_t i = start;
    bool closed = false;
    std::size_t lines = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (quote == '"' && c == '\\' && i + 1 < text.size()) {
        char e = text[++i];
        switch (e) {
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          case '"': value += '"'; break;
          case '\\': value += '\\'; break;
          case '$': value += "\x01"; break;  // escaped dollar: protected from expansion below
          default: value += '\\'; value += e; break;
        }
        continue;
      }
      if (c == quote) {
        closed = true;
        break;
      }
      if (c == '\n') ++lines;
      value += c;
    }
    if (!closed) return LineKind::Rejected;
    // Only blanks or a comment may follow the closing quote.
    std::size_t after_eol = text.find('\n', i + 1);
    if (after_eol == std::string_view::npos) after_eol = text.size();
    std::string_view tail = text.substr(i + 1, after_eol - i - 1);
    if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
    std::size_t t = tail.find_first_not_of(" \t");
    if (t != std::string_view::npos && tail[t] != '#') return LineKind::Rejected;
    if (quote == '"') value = expand(value, lookup);
    for (char& c : value)
      if (c == '\x01') c = '$';
    entry.value = std::move(value);
    next = after_eol + 1;
    line_no += lines;
  } else {
    std::size_t hash = rest.find(" #");
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    entry.value = expand(rest, lookup);
  }
  return LineKind::Entry;
}

// With `pass_over`, a rejected entry is skipped and reading goes on at the line after its first.
ParseResult parse_text(std::string_view text,
                       const std::function<std::optional<std::string>(const std::string&)>& lookup,
                       const std::function<void(const Entry&)>& on_entry, bool pass_over) {
  ParseResult result;
  // Editors on Windows save UTF-8 with a byte-order mark; it is no part of the first key.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::size_t pos = 0;
  std::size_t line_no = 0;
  while (pos < text.size()) {
    const std::size_t entry_line = ++line_no;  // where the entry began
    std::size_t next = 0;
    Entry entry;
    const LineKind kind = read_line(text, pos, line_no, next, entry, lookup);
    if (kind == LineKind::Rejected) {
      if (result.complete) result.stopped_at_line = entry_line;
      result.complete = false;
      if (!pass_over) break;
      line_no = entry_line;
    } else if (kind == LineKind::Entry) {
      if (on_entry) on_entry(entry);
      result.entries.push_back(std::move(entry));
    }
    pos = next;
  }
  return result;
}

}  // namespace

ParseResult parse(std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& lookup,
                  const std::function<void(const Entry&)>& on_entry) {
  return parse_text(text, lookup, on_entry, false);
}

ParseResult parse_readable(std::string_view text,
                           const std::function<std::optional<std::string>(const std::string&)>& lookup,
                           const std::function<void(const Entry&)>& on_entry) {
  return parse_text(text, lookup, on_entry, true);
}

namespace {

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The whole text of a regular file (see fs::read_regular_file) with the error this module reports.
std::expected<std::string, LoadError> read_regular_file(const std::filesystem::path& path) {
  using Kind = LoadError::Kind;
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(LoadError{Kind::Unreadable, "file name contains a NUL byte"});
  }
  auto text = fs::read_regular_file(path);
  if (text) return std::move(*text);
  if (text.error().not_regular) return std::unexpected(LoadError{Kind::NotRegular, "not a regular file"});
  const int err = text.error().err;
  return std::unexpected(LoadError{err == EISDIR ? Kind::Directory : Kind::Unreadable, os_text(err)});
}

struct UnreadableLines {
  std::mutex mutex;
  std::vector<UnreadableLine> lines;
};

UnreadableLines& unreadable_registry() {
  static UnreadableLines* r = new UnreadableLines();  // read by threads that may outlive static destruction
  return *r;
}

// Records the file's line; false when the file (under any name) was recorded before.
bool note_unreadable_line(const std::filesystem::path& path, std::size_t line) {
  std::error_code ec;
  std::filesystem::path same = std::filesystem::weakly_canonical(path, ec);
  if (ec) same = path;
  UnreadableLines& r = unreadable_registry();
  std::lock_guard lock(r.mutex);
  for (const UnreadableLine& known : r.lines) {
    std::filesystem::path other = std::filesystem::weakly_canonical(known.file, ec);
    if ((ec ? known.file : other) == same) return false;
  }
  r.lines.push_back({path, line});
  return true;
}

struct Setters {
  std::mutex mutex;
  std::unordered_map<std::string, std::filesystem::path> by_key;
};

Setters& setters() {
  static Setters* r = new Setters();  // read by threads that may outlive static destruction
  return *r;
}

}  // namespace

std::optional<std::filesystem::path> file_that_set(std::string_view key) {
  Setters& r = setters();
  std::lock_guard lock(r.mutex);
  auto it = r.by_key.find(std::string(key));
  if (it == r.by_key.end()) return std::nullopt;
  return it->second;
}

std::vector<UnreadableLine> unreadable_lines() {
  UnreadableLines& r = unreadable_registry();
  std::lock_guard lock(r.mutex);
  return r.lines;
}

std::expected<Loaded, LoadError> load_file(const std::filesystem::path& path) {
  auto read = read_regular_file(path);
  if (!read) return std::unexpected(std::move(read.error()));
  std::string text = std::move(*read);

  // getenv and setenv scan the whole environment on every call, which made a long file quadratic:
  // work on a map of it instead, then add the new variables in one go.
  std::unordered_map<std::string, std::string> env;  // name -> value, as getenv finds it
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) env.try_emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), eq + 1);
  }
  std::vector<std::string> order;              // keys to set, first setting first
  std::unordered_map<std::string, bool> fresh;  // key -> not in the environment before this file
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it != env.end()) return it->second;
    // Names no key can have (with '='): as getenv would answer them.
    if (name.find('=') != std::string::npos) {
      const char* v = std::getenv(name.c_str());
      if (v != nullptr) return std::string(v);
    }
    return std::nullopt;
  };
  Loaded loaded;
  std::unordered_set<std::string> listed;
  const ParseResult parsed = parse(text, lookup, [&](const Entry& e) {
    if (listed.insert(e.key).second) loaded.keys.push_back(e.key);
    auto it = env.find(e.key);
    if (it != env.end() && valid_utf8(it->second)) return;
    // A C environment value ends at its first NUL.
    std::string value = e.value.substr(0, e.value.find('\0'));
    if (fresh.try_emplace(e.key, it == env.end()).second) order.push_back(e.key);
    env[e.key] = std::move(value);
  });
  if (!parsed.complete) {
    loaded.unreadable_line = parsed.stopped_at_line;
    loaded.unreadable_line_known = !note_unreadable_line(path, parsed.stopped_at_line);
  }

  {
    Setters& r = setters();
    std::lock_guard lock(r.mutex);
    for (const auto& key : order) r.by_key.insert_or_assign(key, path);
  }
  std::vector<char*> added;
  for (const auto& key : order) {
    const std::string& value = env[key];
    if (!fresh[key]) {
      ::setenv(key.c_str(), value.c_str(), 1);  // a value that was not valid UTF-8: rare
      continue;
    }
    std::string kv = key + "=" + value;
    char* owned = new char[kv.size() + 1];  // environment strings live as long as the process
    std::memcpy(owned, kv.c_str(), kv.size() + 1);
    added.push_back(owned);
  }
  if (!added.empty()) {
    std::size_t now = 0;
    while (environ[now] != nullptr) ++now;
    char** next = new char*[now + added.size() + 1];  // kept, as setenv keeps its arrays
    std::copy(environ, environ + now, next);
    std::copy(added.begin(), added.end(), next + now);
    next[now + added.size()] = nullptr;
    environ = next;
  }
  return loaded;
}

}  // namespace kelo::dotenv
