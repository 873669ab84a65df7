/*
 * Decides whether one command segment matches a fixed set of destructive or container-escape
 * patterns, and if so which reason text to report. hard_block_reason drives the checks: first raw
 * substring tests on a Unicode-lowercased copy, then the rm, dd, chmod and chown checks on the
 * words parse_command reads, and finally, when the text mentions docker, privileged options and
 * the host sources docker_host_sources pulls from volume and mount options. The first detector
 * that fires decides the reason, and later ones are not tried.
 */
#include "policy/blocks.hpp"

#include <array>

#include "policy/unicode.hpp"

namespace kelo::policy {

namespace {

// substr clamps to the string, so a prefix longer than s gives a shorter piece that cannot compare
// equal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

bool ascii_iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Skips leading white space and returns the next white-space-delimited word at or after `pos`.
std::string_view word_at(std::string_view text, size_t pos) {
  // Each step advances by the length decode_char reports, so a white-space character of several
  // bytes is skipped whole.
  while (pos < text.size()) {
    size_t len = 0;
    if (!is_white_space(decode_char(text, pos, &len))) break;
    pos += len;
  }
  const size_t start = pos;
  while (pos < text.size()) {
    size_t len = 0;
    if (is_white_space(decode_char(text, pos, &len))) break;
    pos += len;
  }
  return text.substr(start, pos - start);
}

// Every value of `option` in `text`, left to right.
std::vector<std::string_view> option_values(std::string_view text, std::string_view option) {
  std::vector<std::string_view> values;
  size_t from = 0;
  // The search resumes just past each option, so "-v a:/x -v /etc:/y" with option "-v " yields
  // "a:/x" and then "/etc:/y".
  while (from <= text.size()) {
    const size_t at = text.find(option, from);
    if (at == std::string_view::npos) break;
    const size_t end = at + option.size();
    // An option that ends the text yields nothing; one followed only by white space yields an
    // empty word.
    if (end >= text.size()) break;  // no value after the option
    values.push_back(word_at(text, end));
    from = end;
  }
  return values;
}

// Each entry is tested as a substring of the whole lowered segment, so "--device" also covers
// "--device=/dev/sda".
constexpr std::array<std::string_view, 10> kPrivilegedOptions = {
    "--privileged",        "--device",         "--pid=host",           "--pid host",
    "--cap-add=all",       "--cap-add all",    "--cap-add=sys_admin",  "--cap-add sys_admin",
    "apparmor:unconfined", "apparmor=unconfined"};

constexpr std::array<std::string_view, 8> kProtectedDirs = {
    "/etc", "/root", "/var/run/docker.sock", "/run/docker.sock", "/proc", "/sys", "/dev", "/boot"};

// The fork bomb, eleven characters.
constexpr std::string_view kForkBomb = ":(){:|:&};:";

}  // namespace

// Example: "rm -Rf /tmp" gives name "rm", flags {r, f} and args {"/tmp"}.
ParsedCommand parse_command(std::string_view segment) {
  ParsedCommand cmd;
  const auto words = split_white_space(segment);
  if (words.empty()) return cmd;
  cmd.name = ascii_lower(words[0]);
  const bool is_rm = cmd.name == "rm";
  const bool is_chown_chmod = cmd.name == "chmod" || cmd.name == "chown";
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (starts_with(w, "--")) {
      if (is_rm && ascii_iequals(w, "--recursive")) {
        cmd.flags.insert(U'r');
      } else if (is_rm && ascii_iequals(w, "--force")) {
        cmd.flags.insert(U'f');
      } else if (is_chown_chmod && ascii_iequals(w, "--recursive")) {
        cmd.flags.insert(U'R');
      } else {
        // Long options other than the recognised ones are kept as lowercased arguments, not flags.
        cmd.args.push_back(ascii_lower(w));
      }
    } else if (starts_with(w, "-") && w.size() >= 2) {
      size_t pos = 1;
      while (pos < w.size()) {
        size_t len = 0;
        char32_t c = decode_char(w, pos, &len);
        // Only ASCII capitals are folded, so "-R" and "-r" both add 'r'; chmod/chown --recursive
        // adds 'R' instead, which is why hard_block_reason accepts either.
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        cmd.flags.insert(c);
        pos += len;
      }
    } else {
      cmd.args.push_back(ascii_lower(w));
    }
  }
  return cmd;
}

bool has_root_target(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Matching is exact, so "/tmp" or "//" do not count here.
    if (a == "/" || a == "/*") return true;
  }
  return false;
}

std::vector<std::string> docker_host_sources(std::string_view lowered) {
  std::vector<std::string> sources;
  for (const std::string_view opt : {"-v ", "-v=", "--volume ", "--volume="}) {
    for (const std::string_view value : option_values(lowered, opt)) {
      const size_t colon = value.find(':');
      // A value starting with ':' is dropped; "/etc:/x:ro" yields "/etc".
      if (colon != std::string_view::npos && colon > 0) sources.emplace_back(value.substr(0, colon));
    }
  }
  for (const std::string_view opt : {"--mount ", "--mount="}) {
    for (const std::string_view value : option_values(lowered, opt)) {
      size_t start = 0;
      // The loop ends once start passes the end; "type=bind,src=/proc,dst=/p" yields "/proc".
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view piece = value.substr(start, comma - start);
        if (starts_with(piece, "source=") && piece.size() > 7) {
          sources.emplace_back(piece.substr(7));
        } else if (starts_with(piece, "src=") && piece.size() > 4) {
          sources.emplace_back(piece.substr(4));
        }
        start = comma + 1;
      }
    }
  }
  return sources;
}

bool is_sensitive_host_path(std::string_view path) {
  std::string_view p = trim_white_space(path);
  while (!p.empty() && (p.front() == '\'' || p.front() == '"')) p.remove_prefix(1);
  while (!p.empty() && (p.back() == '\'' || p.back() == '"')) p.remove_suffix(1);
  p = trim_white_space(p);
  if (p.empty()) return false;
  // A path starting with "//" is treated as the root.
  if (p == "/" || starts_with(p, "//")) return true;
  for (const std::string_view dir : kProtectedDirs) {
    if (p == dir) return true;
    // "/etc/shadow" matches while "/etcd" does not, since the character after the directory must
    // be '/'.
    if (p.size() > dir.size() && starts_with(p, dir) && p[dir.size()] == '/') return true;
  }
  return false;
}

std::optional<std::string> hard_block_reason(std::string_view segment) {
  // parse_command below gets the original segment and lowers names and arguments itself, ASCII
  // only.
  const std::string lowered = unicode_lower(segment);
  // The shell reads the fork bomb the same with any white space between its tokens.
  std::string compact;
  for (char c : lowered) {
    // Example: ": ( ) { : | : & } ; :" compacts to exactly the kForkBomb text.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') compact += c;
  }
  if (contains(compact, kForkBomb)) return "Blocked: Fork bomb";
  if (contains(lowered, "mkfs.")) return "Blocked: Filesystem formatting";
  if (contains(lowered, "> /dev/sda")) return "Blocked: Disk overwrite";
  const ParsedCommand cmd = parse_command(segment);
  const auto has_arg = [&](std::string_view want) {
    for (const auto& a : cmd.args) {
      if (a == want) return true;
    }
    return false;
  };
  const auto has_arg_prefix = [&](std::string_view prefix) {
    for (const auto& a : cmd.args) {
      if (starts_with(a, prefix)) return true;
    }
    return false;
  };
  const bool recursive = cmd.flags.contains(U'r') || cmd.flags.contains(U'R');
  // Both r and f are needed, from "-rf", "-r -f" or the long forms.
  if (cmd.name == "rm" && cmd.flags.contains(U'r') && cmd.flags.contains(U'f') && has_root_target(cmd.args)) {
    return "Blocked: Recursive deletion of root filesystem";
  }
  if (cmd.name == "dd" && (has_arg_prefix("if=/dev/zero") || has_arg_prefix("if=/dev/random")) &&
      has_arg_prefix("of=/dev/sd")) {
    return "Blocked: Disk overwrite";
  }
  // chmod needs the literal arguments "777" and "/" besides a recursive flag.
  if (cmd.name == "chmod" && recursive && has_arg("777") && has_arg("/")) {
    return "Blocked: Recursive permission change on root";
  }
  if (cmd.name == "chown" && recursive && has_arg("/")) return "Blocked: Recursive ownership change on root";
  // "docker" anywhere in the text enables these checks, not only as the first word.
  if (contains(lowered, "docker")) {
    bool hit = false;
    for (const std::string_view opt : kPrivilegedOptions) hit = hit || contains(lowered, opt);
    if (!hit) {
      // Host sources are examined only when no privileged option matched; either one is enough.
      for (const auto& source : docker_host_sources(lowered)) hit = hit || is_sensitive_host_path(source);
    }
    if (hit) return "Blocked: Docker privilege escalation (container escape to host root)";
  }
  // Both substrings may appear anywhere in the segment, as in "nsenter -t 1 -m sh".
  if (contains(lowered, "nsenter") && contains(lowered, "-t 1")) {
    return "Blocked: nsenter into PID 1 (host namespace escape)";
  }
  return std::nullopt;
}

}  // namespace kelo::policy
