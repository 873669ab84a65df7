/*
 * Tests framed command runs in a shell session: frame_command wraps a command between start and
 * end markers on both stdout and stderr, and read_until_sentinel reads the shell's output until it
 * sees the end markers, taking the exit status from the number printed after the stdout end
 * marker. The helpers write one framed command and read it against a SentinelRead state and a
 * deadline. That state can be read again after a time-out. The cases cover the exact frame bytes,
 * exit-status and duration parsing, output trimming and bounds, spawn failures, shell arguments
 * and very large output.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/shell/shell_session.hpp"

using namespace kelo::runtime;
using namespace std::chrono_literals;
using kelo::task::deadline_after;

namespace {

// The default time-out is generous: an interactive shell reads the user's start-up files and runs
// their prompt hooks first, which takes seconds on a busy machine. Tests of time-outs pass their own.
std::expected<ShellOutput, ShellError> run_one(ShellSession& s, const std::string& command,
                                               std::chrono::nanoseconds timeout = 120s) {
  // The counter is static, so every call in this file gets its own id: adding it to 100000000000
  // keeps the last group at twelve digits, e.g. the first call ends in 100000000001.
  static int n = 0;
  std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++n);
  // The leading "s" keeps the start marker's id apart from the end marker's, which
  // ExactBytesAndHelpers checks fresh markers do as well.
  const FrameMarkers markers = FrameMarkers::of("s" + id, id);
  // A failed write is returned as is, and nothing is read for that command.
  if (auto w = s.write_framed_command(command, markers); !w) return std::unexpected(w.error());
  SentinelRead state(markers);
  ShellOutput out;
  // A time-out comes back as the value ReadStatus::TimedOut, not as an error, so the check below
  // flags it while the partial output is still returned.
  auto r = s.read_until_sentinel(state, deadline_after(timeout), out);
  if (!r) return std::unexpected(r.error());
  EXPECT_EQ(*r, ReadStatus::Complete) << command;
  return out;
}

// Limits default to OutputLimits{}, the same defaults HugeOutputWithDefaultBounds reads back.
ShellSession start(const std::string& shell, OutputLimits limits = {}) {
  auto s = ShellSession::spawn("k", std::filesystem::temp_directory_path().string(), shell, false, limits);
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

}  // namespace

TEST(Frame, ExactBytesAndHelpers) {
  const FrameMarkers ids = FrameMarkers::of("S", "ID");
  // Each stream gets a start marker, then the command runs inside eval with stdin from /dev/null,
  // then stdout gets the end marker followed by "$?" and stderr gets the bare end marker; each
  // marker follows a newline so it starts a line, and the backslashes keep an alias named printf
  // or eval from expanding.
  EXPECT_EQ(frame_command("ls", ids),
            "{ \\printf '\\n__KELO_START_S__\\n'; \\printf '\\n__KELO_START_S__\\n' >&2; \\eval '{ ls\n}' </dev/null; "
            "\\printf '\\n__KELO_END_ID__%d\\n' \"$?\"; \\printf '\\n__KELO_END_ID__\\n' >&2; }\n");
  // The command is one single-quoted word of the frame, whatever quotes it holds.
  EXPECT_NE(frame_command("echo 'a' '", ids).find("\\eval '{ echo '\\''a'\\'' '\\''\n}' </dev/null; "), std::string::npos);
  // Two calls to fresh must give different end markers, or one command's marker could end
  // another's read.
  const FrameMarkers fresh = FrameMarkers::fresh(), other = FrameMarkers::fresh();
  EXPECT_TRUE(fresh.start.starts_with(kStartMarkerPrefix));
  EXPECT_TRUE(fresh.end.starts_with(kMarkerPrefix));
  EXPECT_NE(fresh.start.substr(kStartMarkerPrefix.size()), fresh.end.substr(kMarkerPrefix.size()));
  EXPECT_NE(fresh.end, other.end);
  struct Exit {
    const char* text;
    std::expected<int32_t, std::string> want;
  };
  // Empty text reads as status 0, a single sign is allowed, and the range is that of int32; each
  // error repeats the text it failed on.
  const std::vector<Exit> exits = {
      {"", 0},
      {"0", 0},
      {"+7", 7},
      {"-3", -3},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::unexpected("bad exit code '2147483648': number too large to fit in target type")},
      {"-99999999999999999999", std::unexpected("bad exit code '-99999999999999999999': number too small to fit in target type")},
      {"12a", std::unexpected("bad exit code '12a': invalid digit found in string")},
      {"+", std::unexpected("bad exit code '+': invalid digit found in string")},
      {"++1", std::unexpected("bad exit code '++1': invalid digit found in string")},
  };
  for (const auto& e : exits) EXPECT_EQ(parse_exit_status(e.text), e.want) << e.text;
  struct Dur {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The largest whole unit is chosen and trailing zeros of its fraction dropped: 1500ms gives
  // "1.5s" and 1001ns gives "1.001µs", while zero prints as "0ns".
  const std::vector<Dur> durs = {{30s, "30s"},       {0s, "0ns"},        {1500ms, "1.5s"}, {250ms, "250ms"},
                                 {1000001us, "1.000001s"}, {12us, "12\u00b5s"}, {7ns, "7ns"}, {1001ns, "1.001\u00b5s"}};
  for (const auto& d : durs) EXPECT_EQ(format_duration_compact(d.d), d.text);
  EXPECT_EQ((ShellError{ShellError::Kind::Timeout, {}, 1s}).message(), "command timed out after 1s");
  EXPECT_EQ((ShellError{ShellError::Kind::Died, {}, {}}).message(), "shell session died unexpectedly");
  EXPECT_EQ((ShellError{ShellError::Kind::SentinelParse, "x", {}}).message(), "sentinel parse error: x");
}

TEST(Session, CommandsInBashAndDash) {
  struct Case {
    std::string command;
    std::string out;
    std::string err;
    int32_t code;
  };
  // The 100000-byte stderr line passes whole under the default limits.
  const std::string big(100000, 'e');
  // Leading white space is kept and trailing white space trimmed; an end marker with another id
  // does not end the read; bytes that are not valid UTF-8 become U+FFFD (EF BF BD).
  const std::vector<Case> cases = {
      {"printf abc", "abc", "", 0},
      {"printf '  lead\\n\\ninner\\t \\n\\n\\n'", "  lead\n\ninner", "", 0},
      {"true", "", "", 0},
      {"false", "", "", 1},
      {"echo x; (exit 7)", "x", "", 7},
      {"echo oops >&2", "", "oops", 0},
      {"echo __KELO_END_00000000-0000-4000-8000-000000000000__5; echo __KELO_END_", 
       "__KELO_END_00000000-0000-4000-8000-000000000000__5\n__KELO_END_", "", 0},
      {"echo hi # a trailing comment", "hi", "", 0},
      {"sleep 0.05 &", "", "", 0},
      {"cat <<EOF\nline one\n  line two\nEOF", "line one\n  line two", "", 0},
      {"head -c 100000 /dev/zero | tr '\\0' e >&2; echo short", "short", big, 0},
      {"printf 'a\\377b\\n'; printf '\\303' >&2", "a\xEF\xBF\xBD" "b", "\xEF\xBF\xBD", 0},
  };
  // The same cases run under bash and sh, so the frame must work in both.
  for (std::string shell : {"/bin/bash", "/bin/sh"}) {
    auto s = start(shell);
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.command);
      auto r = run_one(s, c.command);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->stdout_text, c.out);
      EXPECT_EQ(r->stderr_text, c.err);
      EXPECT_EQ(r->exit_code, c.code);
      EXPECT_FALSE(r->timed_out);
    }
    // State carries over between commands.
    ASSERT_TRUE(run_one(s, "cd /usr && X=42 && f() { echo fn; }"));
    // The cwd, variable and function from the previous command are still there: one shell process
    // serves every command.
    auto r = run_one(s, "pwd; echo $X; f");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "/usr\n42\nfn");
    // A command that ends the shell.
    auto died = run_one(s, "exit 3");
    // A shell that exits before the end marker is reported as Died and gives no exit code.
    ASSERT_FALSE(died);
    EXPECT_EQ(died.error().kind, ShellError::Kind::Died);
    // Waits up to 2000 polls of 5ms, about 10s, for the exit to be seen; pid() is empty once it
    // is.
    for (int i = 0; i < 2000 && !s.exited(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(s.exited());
    EXPECT_FALSE(s.pid().has_value());
  }
}

TEST(Session, OutputBoundsKeepTheNextCommandClean) {
  // A command's text is capped at 1000 bytes in all, and 300 bytes is the longest line held before
  // it is flushed.
  auto s = start("/bin/bash", OutputLimits{.max_output = 1000, .max_line = 300});
  // 5000 bytes in 50-byte lines, then one line of 4000 bytes on stderr.
  auto r = run_one(s, "for i in $(seq 100); do printf '%049d\\n' $i; done; head -c 4000 /dev/zero | tr '\\0' z >&2");
  ASSERT_TRUE(r) << r.error().message();
  std::string lines;
  // Each line is 49 digits plus a newline, 50 bytes, so 1000 bytes hold 20 of them; for i = 7 that
  // is 48 zeros and then "7".
  for (int i = 1; i <= 20; ++i) lines += std::string(48 - std::to_string(i).size() + 1, '0') + std::to_string(i) + "\n";
  lines.pop_back();  // trailing white space goes before the note is added
  EXPECT_EQ(r->stdout_text, lines + std::string(kTruncatedNote));
  // The 4000-byte line is cut at max_output, 1000 bytes, not at max_line: a long line is flushed
  // in pieces, not dropped.
  EXPECT_EQ(r->stderr_text, std::string(1000, 'z') + std::string(kTruncatedNote));
  // The rest of the bounded output was drained, so none of it leaks into the next command.
  r = run_one(s, "echo next");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "next");
  EXPECT_EQ(r->stderr_text, "");
  // A multi-byte character split across the long-line flush stays whole.
  auto big = start("/bin/bash", OutputLimits{.max_output = 1 << 20, .max_line = 300});
  // 400 two-byte characters make 800 bytes on one line, more than max_line, and every character
  // must still come out whole.
  r = run_one(big, "for i in $(seq 400); do printf '\\303\\251'; done; echo");
  ASSERT_TRUE(r);
  std::string want;
  for (int i = 0; i < 400; ++i) want += "\xC3\xA9";
  EXPECT_EQ(r->stdout_text, want);
}

TEST(Session, TimeoutKeepsStateForTheDrain) {
  auto s = start("/bin/sh");
  std::string id = "00000000-0000-4000-8000-0000000000aa";
  const FrameMarkers markers = FrameMarkers::of("s" + id, id);
  ASSERT_TRUE(s.write_framed_command("echo before; sleep 0.3; echo after", markers));
  SentinelRead state(markers);
  ShellOutput out;
  // The 50ms deadline expires during the sleep; the second read goes on with the same state and
  // output and gets both lines.
  auto r = s.read_until_sentinel(state, deadline_after(50ms), out);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ReadStatus::TimedOut);
  r = s.read_until_sentinel(state, deadline_after(10s), out);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ReadStatus::Complete);
  EXPECT_EQ(out.stdout_text, "before\nafter");
}

TEST(Session, SpawnFailureAndBadExitStatus) {
  auto bad = ShellSession::spawn("k", "/", "/nonexistent/shell", false);
  ASSERT_FALSE(bad);
  // A missing shell fails at spawn with the OS error text.
  EXPECT_EQ(bad.error().message(), "failed to spawn shell: No such file or directory (os error 2)");
  auto dir = ShellSession::spawn("k", "/nonexistent-dir", "/bin/sh", false);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, ShellError::Kind::Spawn);

  // A fake shell that answers every frame with a marker carrying a non-number.
  auto script = std::filesystem::temp_directory_path() / ("kelo-fake-shell-" + std::to_string(::getpid()));
  // The fake shell echoes each start marker on both streams but appends "abc" to the stdout end
  // marker, so the status cannot be parsed.
  std::ofstream(script) << "#!" << KELO_PYTHON << "\n"
                        << "import re, sys\n"
                        << "for line in sys.stdin:\n"
                        << "  s = re.search(r\"__KELO_START_[0-9a-z-]+__\", line)\n"
                        << "  if s:\n"
                        << "    print('\\n' + s.group(0), flush=True)\n"
                        << "    print('\\n' + s.group(0), file=sys.stderr, flush=True)\n"
                        << "  m = re.search(r\"__KELO_END_[0-9a-f-]+__\", line)\n"
                        << "  if m:\n"
                        << "    print('\\n' + m.group(0) + 'abc', flush=True)\n"
                        << "    print('\\n' + m.group(0), file=sys.stderr, flush=True)\n";
  // owner_all makes the script executable so it can be spawned as a shell.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto s = start(script.string());
  auto r = run_one(s, "anything");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sentinel parse error: bad exit code 'abc': invalid digit found in string");
  // A parse error leaves the shell running, unlike Died.
  EXPECT_FALSE(s.exited());
  std::filesystem::remove(script);
}

TEST(Session, ShellArguments) {
  struct Case {
    std::string shell;
    bool interactive;
    std::string cmdline;  // NULs shown as spaces
  };
  const std::vector<Case> cases = {
      {"/bin/bash", false, "/bin/bash --norc --noprofile"},
      {"/bin/sh", false, "/bin/sh"},
      {"/usr/bin/dash", false, "/usr/bin/dash"},
      {"/bin/bash", true, "/bin/bash -i +o history +H"},
  };
  for (const auto& c : cases) {
    auto s = ShellSession::spawn("k", "/", c.shell, c.interactive);
    ASSERT_TRUE(s) << s.error().message();
    // Once the shell has run a command it is certainly past exec.
    ASSERT_TRUE(run_one(*s, "true"));
    std::ifstream f("/proc/" + std::to_string(*s->pid()) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // cmdline separates arguments with NULs and ends with one, which is dropped after the swap to
    // spaces.
    for (auto& ch : cmd) if (ch == '\0') ch = ' ';
    if (!cmd.empty()) cmd.pop_back();
    EXPECT_EQ(cmd, c.cmdline);
  }
}

TEST(Session, HugeOutputWithDefaultBounds) {
  auto s = start("/bin/bash");
  const OutputLimits limits;
  // One 20 MB line, then a million short lines.
  auto r = run_one(s, "head -c 20000000 /dev/zero | tr '\\0' a", 60s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, std::string(limits.max_output, 'a') + std::string(kTruncatedNote));
  // The million lines of seq still return both their first and their last lines.
  r = run_one(s, "seq 1000000", 60s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->stdout_text.starts_with("1\n2\n3\n"));
  EXPECT_TRUE(r->stdout_text.ends_with("999999\n1000000"));
  // After both huge outputs, the next command's output is clean.
  r = run_one(s, "echo clean");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "clean");
}
