/*
 * Scaffolds a project in the current directory. It checks the requested example and derives the
 * project name. It refuses a directory that already has project.yml, creates the fixed
 * directories, and then writes the default or the Telegram file set through write_variant. The
 * project name is escaped for each place it lands (plain YAML scalar, double-quoted YAML, TOML
 * basic string) before it is put into the templates. Files are written with CRLF endings, and
 * existing regular files are left untouched. Entries are added to .gitignore line by line instead
 * of overwriting it, and the final summary marks each kept file.
 */
#include "cli/init.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "cli/exit.hpp"
#include "cli/init_templates.hpp"
#include "cli/output.hpp"

namespace kelo::cli {
namespace {

// The names `--example` accepts; init_command also builds the "Available:" list of its error
// message from this array.
constexpr const char* kKnownExamples[] = {"telegram"};

// Example: error 2 gives the strerror text followed by " (os error 2)".
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Resumes the search after the inserted text, so a replacement that contains `from` is not
// replaced again: replace_all("aa", "a", "ab") gives "abab".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Puts '\r' before every '\n', including one that already follows a '\r', so the input is expected
// to be LF-only. The reserve allows for about one newline per 16 bytes.
std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Takes the sequence length (1 to 4) from the lead byte's high bits. It rejects stray continuation
// bytes, truncated sequences, the two-byte leads 0xC0 and 0xC1, leads above 0xF4, and any
// following byte that is not 10xxxxxx. Example: C3 A9 has n=2, C3 ≥ C2 and A9&C0 = 80, so it is
// valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2) || c > 0xF4) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Strips the listed ASCII whitespace from both ends; empty or all-whitespace input gives an empty
// string.
std::string trim_ascii(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string escape_double_quoted(const std::string& s, bool toml) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, toml ? "\\u%04X" : "\\x%02X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// True when `s` as a plain YAML scalar reads back as the string `s` under the core schema.
bool plain_scalar_is_string(const std::string& s) {
  // An empty plain scalar loads as null, so it must be quoted.
  if (s.empty()) return false;
  // Whole-string spellings of null, the booleans, integers (decimal, 0o octal, 0x hex) and floats,
  // including .inf and .nan; each of these loads as a non-string. Example: "1e3" and "0x1F" match,
  // but "1e" does not, because an exponent needs digits. The static regex is built once, on first
  // use.
  static const std::regex non_string(
      "~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|"
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.nan|\\.NaN|\\.NAN");
  if (std::regex_match(s, non_string)) return false;
  // A leading indicator character would start another YAML construct (sequence, mapping, anchor,
  // tag, quote, comment…).
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
  // Edge spaces would be trimmed on load, and a trailing ':' would make the scalar a mapping key.
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  // ": " inside makes a key-value pair, and " #" starts a comment.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Creates or truncates the file with mode 0644 (before umask) and writes all of `contents`,
// retrying on EINTR and resuming after short writes. It returns a message on failure and nullopt
// on success. A failing close is reported as a write failure too. After a failed write, the file
// is left partly written.
std::optional<std::string> write_file_or_fail(const std::filesystem::path& path, std::string_view contents) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write " + path.string() + ": " + os_error(errno);
  std::string_view rest = contents;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int err = errno;
      ::close(fd);
      return "cannot write " + path.string() + ": " + os_error(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return "cannot write " + path.string() + ": " + os_error(errno);
  return std::nullopt;
}

// Anything already at the path (file, directory or symlink, not followed) is left alone and counts
// as success; otherwise create_directories runs, and its error becomes the message.
std::optional<std::string> create_dir_or_fail(const std::filesystem::path& project_dir, const std::string& name) {
  std::error_code ec;
  auto path = project_dir / name;
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec) return std::nullopt;
  ec.clear();
  std::filesystem::create_directories(path, ec);
  if (ec) return "cannot create " + name + "/: " + os_error(ec.value());
  return std::nullopt;
}

// The name sits inside a double-quoted TOML string, so it gets TOML escapes; __KELO_VERSION__ is
// filled from kVersion.
std::string render_pyproject(const std::string& project_name) {
  return replace_all(replace_all(std::string(templates::kPyprojectToml), "__PROJECT_NAME__",
                                 toml_basic_string_content(project_name)),
                     "__KELO_VERSION__", kVersion);
}

ScaffoldFile file(std::string path, std::string_view text, std::string description) {
  return ScaffoldFile{std::move(path), std::string(text), std::move(description)};
}

// Writes the files in list order, merges `.gitignore`, then prints the summary, whose listing
// follows `listing` (paths) where given; the Telegram example lists `.env.example` after the
// files it writes later.
CommandResult write_variant(const std::filesystem::path& project_dir, const std::vector<ScaffoldFile>& files,
                            const std::vector<std::string>& gitignore, const std::string& heading,
                            std::string_view kelo_line, const std::string& tail,
                            const std::vector<std::string>& listing = {}) {
  // kept[i] tells whether files[i] was left as found; both branches push exactly once, so it stays
  // aligned with `files` for the summary.
  std::vector<bool> kept;
  for (const ScaffoldFile& f : files) {
    auto path = project_dir / f.path;
    std::error_code ec;
    // An existing file (another tool's pyproject.toml, a hand-written AGENTS.md) is kept as it is.
    if (std::filesystem::exists(path, ec) && std::filesystem::is_regular_file(path, ec)) {
      kept.push_back(true);
      continue;
    }
    // The first failed write ends the command. Files written before it stay, and .gitignore and
    // the summary are skipped.
    if (auto err = write_file_or_fail(path, to_crlf(f.contents))) return std::unexpected(*err);
    kept.push_back(false);
  }
  // Runs only after every file is in place; its error also ends the command before any summary.
  if (auto r = ensure_gitignore_entries(project_dir, gitignore); !r) return r;
  std::string out = heading + "\n\n";
  auto row = [&](const std::string& path, const std::string& description, bool was_kept) {
    std::string padded = path;
    // Pads to 25 columns so descriptions line up: "AGENTS.md" (9 characters) gets 16 spaces. A
    // longer path is not cut; it just pushes its description right.
    if (padded.size() < 25) padded.append(25 - padded.size(), ' ');
    out += "  " + padded + "— " + description + (was_kept ? " (kept existing file)" : "") + "\n";
  };
  // The print order lists the files named in `listing` first, in listing order, then every
  // remaining file in writing order. For Telegram, .env.example is written before pyproject.toml
  // but listed last.
  std::vector<std::size_t> order;
  for (const std::string& path : listing)
    for (std::size_t i = 0; i < files.size(); ++i)
      if (files[i].path == path) order.push_back(i);
  for (std::size_t i = 0; i < files.size(); ++i)
    if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
  for (std::size_t i : order) row(files[i].path, files[i].description, kept[i]);
  // .kelo/ is not among the written files, but it always gets a row, and that row is never marked
  // as kept.
  row(".kelo/", std::string(kelo_line), false);
  out += tail;
  print_flushed(out);
  return {};
}

constexpr const char* kPathHint = "\nIf `kelo` is not on PATH yet:  uv tool install kelo-core\n";

}  // namespace

// Example: "my-project" is returned bare; "true" or "1.5" comes back in double quotes, so it still
// loads as a string.
std::string yaml_plain_scalar(const std::string& name) {
  if (plain_scalar_is_string(name)) return name;
  return "\"" + escape_double_quoted(name, false) + "\"";
}

std::string yaml_double_quoted_content(const std::string& name) { return escape_double_quoted(name, false); }

std::string toml_basic_string_content(const std::string& name) { return escape_double_quoted(name, true); }

// project.yml takes the name as a plain scalar, and the agent file takes it inside an existing
// double-quoted string, hence the two escapes.
std::vector<ScaffoldFile> default_scaffold(const std::string& name) {
  return {
      file("project.yml", replace_all(std::string(templates::kProjectYml), "__PROJECT_NAME__", yaml_plain_scalar(name)),
           "project configuration"),
      file("agents/default.yml",
           replace_all(std::string(templates::kDefaultAgentYml), "__PROJECT_NAME__", yaml_double_quoted_content(name)),
           "default agent"),
      file("pipelines/main.yml", templates::kMainPipelineYml, "main pipeline"),
      file("tools/web_search.yml", templates::kWebSearchYml, "web search tool (configure your provider)"),
      file("tools/web_scrape.yml", templates::kWebScrapeYml, "web scrape tool (configure your provider)"),
      file("AGENTS.md", templates::kAgentsMd, "guide for AI assistants editing this project"),
      file("pyproject.toml", render_pyproject(name), "Python deps (kelo-core + your @tool deps)"),
      file(".python-version", templates::kPythonVersion, "pinned Python minor for uv (3.12)"),
  };
}

// Only project.yml and pyproject.toml carry the name; the other templates are copied as they are.
std::vector<ScaffoldFile> telegram_scaffold(const std::string& name) {
  return {
      file("project.yml",
           replace_all(std::string(templates::kTelegramProjectYml), "__PROJECT_NAME__", yaml_plain_scalar(name)),
           "Telegram chat I/O + ops_tg approval channel + commented mcp_servers: block"),
      file("agents/assistant.yml", templates::kAssistantYml,
           "drafts the reply (declarative + Python tools, broadcast w/ approval)"),
      file("agents/reviewer.yml", templates::kReviewerYml, "verifies the draft, polishes if needed"),
      file("pipelines/chat.yml", templates::kChatPipelineYml, "DAG: respond → polish"),
      file("tools/web_search.yml", templates::kWebSearchYml, "declarative search tool (configure a provider)"),
      file("tools/web_scrape.yml", templates::kWebScrapeYml, "declarative scrape tool (configure a provider)"),
      file("tools/broadcast.yml", templates::kBroadcastYml, "gated `requires_approval: true` tool (ADR-0022)"),
      file("tools/get_weather.py", templates::kGetWeatherPy, "sync @tool (auto-discovered, runs in project .venv)"),
      file("tools/translate.py", templates::kTranslatePy, "async @tool (auto-discovered, runs in project .venv)"),
      file("AGENTS.md", templates::kAgentsMd, "guide for AI assistants editing this project"),
      file(".env.example", templates::kEnvExample, "token placeholders"),
      file("pyproject.toml", render_pyproject(name), "Python deps (kelo-core + your @tool deps)"),
      file(".python-version", templates::kPythonVersion, "pinned Python minor for uv (3.12)"),
  };
}

// A .gitignore that cannot be opened counts as empty. For each entry the lines are scanned for an
// exact match, after dropping a trailing '\r' and the surrounding whitespace. A missing entry is
// appended on its own LF-ended line, with a '\n' added first when the text does not end in one.
// Example: "node_modules" plus ".env" gives "node_modules\n.env\n".
CommandResult ensure_gitignore_entries(const std::filesystem::path& project_dir,
                                       const std::vector<std::string>& entries) {
  auto path = project_dir / ".gitignore";
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream buf;
      buf << in.rdbuf();
      text = buf.str();
    }
  }
  const std::string original = text;
  for (const std::string& entry : entries) {
    bool present = false;
    std::size_t start = 0;
    // Entries appended earlier in this loop are already part of `text`, so an entry given twice is
    // appended only once.
    while (start <= text.size() && !present) {
      std::size_t end = text.find('\n', start);
      std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (trim_ascii(line) == entry) present = true;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (present) continue;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += entry + "\n";
  }
  // Compared with the text as read, so a .gitignore that already has every entry is not rewritten.
  if (text != original) {
    if (auto err = write_file_or_fail(path, text)) return std::unexpected(*err);
  }
  return {};
}

CommandResult init_command(const cmd::Init& args) {
  // An unknown example is rejected before anything is touched on disk.
  if (args.example) {
    bool known = false;
    std::string list;
    for (const char* e : kKnownExamples) {
      known = known || *args.example == e;
      list += (list.empty() ? "" : ", ") + std::string(e);
    }
    if (!known) return std::unexpected("unknown example '" + *args.example + "'. Available: " + list);
  }
  std::error_code ec;
  auto project_dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("cannot determine cwd: " + os_error(ec.value()));
  std::string name;
  if (args.name) {
    name = *args.name;
  } else {
    // Without --name, the directory's last component is used, unless it is empty (as at the root)
    // or not valid UTF-8; then the name is "my-project".
    std::string last = project_dir.filename().string();
    name = !last.empty() && valid_utf8(last) ? last : "my-project";
  }
  // Checked before any directory is created, so an existing project is left as it is; a symlink
  // named project.yml, even a dangling one, also counts as existing.
  if (std::filesystem::symlink_status(project_dir / "project.yml", ec).type() != std::filesystem::file_type::not_found)
    return std::unexpected("project.yml already exists — this directory is already a kelo project");
  // Created before write_variant, whose files go into these directories; .kelo gets no file here.
  // The first failure ends the command.
  for (const char* dir : {"agents", "pipelines", "tools", ".kelo"})
    if (auto err = create_dir_or_fail(project_dir, dir)) return std::unexpected(*err);

  // The Telegram variant passes a listing that moves .env.example to the end of the summary; the
  // default variant passes none, so its summary follows writing order.
  if (args.example) {
    return write_variant(
        project_dir, telegram_scaffold(name), {".env", ".venv/", ".kelo/", "__pycache__/"},
        "Initialized kelo project '" + name + "' with telegram example", "runtime data (events.db, connectors.db)",
        "\nNext:\n"
        "  1. Message @BotFather in Telegram and create a bot; copy the token.\n"
        "  2. cp .env.example .env  &&  fill TELEGRAM_BOT_TOKEN + OPENAI_API_KEY\n"
        "     + TELEGRAM_ADMIN_CHAT_ID + TELEGRAM_WEBHOOK_SECRET (see comments).\n"
        "  3. Edit project.yml → connectors[0].filter: replace 'your_username_here'\n"
        "     with your actual Telegram username (no @). This is what keeps\n"
        "     strangers who somehow found your token out of the bot.\n"
        "  4. Expose the approval callback so Telegram can reach it:\n"
        "       ngrok http 8088     # or: cloudflared tunnel --url http://localhost:8088\n"
        "     Then point the bot at it (one-shot setup, persists on Telegram's side):\n"
        "       curl -F \"url=https://<your-tunnel-host>/telegram/approval\" \\\n"
        "            -F \"secret_token=$TELEGRAM_WEBHOOK_SECRET\" \\\n"
        "            \"https://api.telegram.org/bot$TELEGRAM_BOT_TOKEN/setWebhook\"\n"
        "  5. (optional) Open tools/web_search.yml and uncomment a provider block\n"
        "     (Brave / Tavily / SerpAPI / Google) + set its API key in .env.\n"
        "     Without this the bot still works — it just answers from its own\n"
        "     knowledge instead of searching the web.\n"
        "  6. kelo fetch                # builds ./.venv from pyproject.toml (uv sync)\n"
        "     kelo serve chat           # launches the bot\n" +
            std::string(kPathHint) +
            "\nTip: once running, message the bot on Telegram — you should see an agent\n"
            "     reply within a couple of seconds. The DAG (respond → polish) is\n"
            "     visible live in `kelo observe`; outbound POSTs to Telegram show as\n"
            "     `outbound_dispatched` events in `kelo events`.\n"
            "\nTry the approval flow: ask the bot to \"announce that we're closing at 5pm\".\n"
            "     The agent calls `broadcast`, which DMs the admin chat with ✅ / ❌\n"
            "     buttons. Click one and watch `Approval`/`Approved`/`Denied` events\n"
            "     stream into `kelo observe` and `kelo events`.\n",
        {"project.yml", "agents/assistant.yml", "agents/reviewer.yml", "pipelines/chat.yml", "tools/web_search.yml",
         "tools/web_scrape.yml", "tools/broadcast.yml", "tools/get_weather.py", "tools/translate.py", "AGENTS.md",
         "pyproject.toml", ".python-version", ".env.example"});
  }
  // `.env` leads both lists: it holds the project's secrets in the clear.
  return write_variant(project_dir, default_scaffold(name), {".env", ".venv/", ".kelo/", "__pycache__/"},
                       "Initialized kelo project '" + name + "'", "runtime data (events.db)",
                       "\nNext:\n"
                       "  1. Configure your LLM provider in project.yml.\n"
                       "  2. kelo fetch                # builds ./.venv from pyproject.toml (uv sync)\n"
                       "  3. kelo run main             # or `kelo serve main` for long-lived service\n" +
                           std::string(kPathHint));
}

}  // namespace kelo::cli
