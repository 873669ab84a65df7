// Tool arguments and the templates they fill; the shell forms are run by real shells.
#include "runtime/executor/arguments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "fixtures/shell_quote.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"
#include "platform/process/process.hpp"
#include "runtime/executor/mappers.hpp"
#include "runtime/executor/typed_arguments.hpp"

namespace kelo::runtime {
namespace {

// `cmd` run by `shell` in `dir`, with the marker file M that a hostile value would create removed first.
auto run_without_marker(const std::filesystem::path& dir, const std::string& shell, const std::string& cmd) {
  std::filesystem::remove(dir / "M");
  process::SpawnOptions o;
  o.argv = {shell, "-c", cmd};
  o.cwd = dir.string();
  return process::run(o);
}

TEST(ToolArguments, ObjectMembersAsText) {
  EXPECT_EQ(parse_tool_arguments(R"({"s": "x y", "n": 5, "f": 1.5, "b": true, "z": null, "o": {"k": [1]}})"),
            (ToolArgs{{"s", "x y"}, {"n", "5"}, {"f", "1.5"}, {"b", "true"}, {"z", "null"}, {"o", R"({"k":[1]})"}}));
  for (std::string_view bad : {"", "not json", "[1,2]", "\"s\"", "5", "{\"a\": 1"})
    EXPECT_TRUE(parse_tool_arguments(bad).empty()) << bad;
}

TEST(ToolArguments, UrlHeaderAndBodyForms) {
  const ToolArgs args{{"q", "a b&c=d/é?#"}, {"n", "5"}, {"s", "say \"hi\"\n\\ok"}, {"obj", R"({"k":1})"}, {"w", "x"}};
  struct Case {
    std::string_view name, tpl, want;
    int kind;  // 0 url, 1 header, 2 JSON body, 3 other body
  };
  const Case cases[] = {
      {"query", "https://h/s?q=${args.q}&n=${args.n}", "https://h/s?q=a%20b%26c%3Dd%2F%C3%A9%3F%23&n=5", 0},
      {"path", "https://r.example/${args.w}/${args.missing}", "https://r.example/x/${args.missing}", 0},
      {"whole url", "${args.q}", "a b&c=d/é?#", 0},
      {"leading url", "${args.w}/p?q=${args.w}", "x/p?q=x", 0},
      {"header", "Bearer ${args.w} ${args.n}", "Bearer x 5", 1},
      {"in string", R"({"query": "${args.s}", "max_results": 5})",
       R"({"query": "say \"hi\"\n\\ok", "max_results": 5})", 2},
      {"bare number", R"({"n": ${args.n}, "o": ${args.obj}})", R"({"n": 5, "o": {"k":1}})", 2},
      {"bare text", R"({"w": ${args.w}})", R"({"w": "x"})", 2},
      {"escaped quote before", R"({"a": "\"${args.w}\""})", R"({"a": "\"x\""})", 2},
      {"not json", "q=${args.w}&n=${args.n}", "q=x&n=5", 3},
  };
  for (const Case& c : cases) {
    std::string got = c.kind == 0   ? render_url_template(c.tpl, args)
                      : c.kind == 1 ? render_header_template(c.tpl, args)
                                    : render_body_template(c.tpl, args, c.kind == 2);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Every JSON body with a hostile value still reads back to the value.
  auto parsed = json::parse(render_body_template(R"({"query": "${args.s}"})", args, true));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->find("query")->as_string(), args.at("s"));

  std::string ct_json = "application/json; charset=utf-8", ct_form = "application/x-www-form-urlencoded";
  EXPECT_TRUE(is_json_body("  {\"a\": 1}", nullptr));
  EXPECT_TRUE(is_json_body("[1]", &ct_form));
  EXPECT_TRUE(is_json_body("x=1", &ct_json));
  EXPECT_FALSE(is_json_body("x=1", &ct_form));
  EXPECT_FALSE(is_json_body("", nullptr));
}

TEST(ShellTemplate, TextualForms) {
  const ToolArgs args{{"v", "it's"}, {"w", "${args.v}"}};
  struct Case {
    std::string_view tpl, want;
  };
  const Case cases[] = {
      {"echo ${args.v}", R"(echo 'it'\''s')"},
      {"echo '${args.v}'", R"(echo 'it'\''s')"},
      {R"(echo "${args.v}")", R"(echo "it's")"},
      {"echo ${args.w}", "echo '${args.v}'"},  // an inserted value is not scanned again
      {"echo ${args.none} ${args.}", "echo ${args.none} ${args.}"},
      {R"(echo \'${args.v})", "echo \\''it'\\''s'"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_shell_template(c.tpl, args).value_or("<error>"), c.want) << c.tpl;
}

// The arguments a real shell passes to a program for the rendered command: the command runs after
// the definition of `args`, which prints its argument count and each argument, NUL-terminated.
std::vector<std::string> argv_seen(const std::string& shell, const std::string& command) {
  process::SpawnOptions o;
  o.argv = {shell, "-c", command};
  auto out = process::run(o);
  EXPECT_TRUE(out) << command;
  if (!out) return {};
  std::vector<std::string> parts;
  std::string_view rest = out->stdout_text;
  while (!rest.empty()) {
    std::size_t z = rest.find('\0');
    if (z == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, z));
    rest.remove_prefix(z + 1);
  }
  EXPECT_FALSE(parts.empty()) << command << "\n-> " << out->stderr_text;
  if (parts.empty() || parts[0] != std::to_string(parts.size() - 1)) return {"<bad count>"};
  return {parts.begin() + 1, parts.end()};
}

TEST(ShellTemplate, HostileValuesArriveAsOneLiteralArgument) {
  const std::string dump = "args() { printf '%s\\0' \"$#\"; printf '%s\\0' \"$@\"; }; args";
  const std::string values[] = {
      "plain",
      "",
      "it's",
      "'; echo INJECTED; '",
      "\"; echo INJECTED; \"",
      "$(echo INJECTED)",
      "`echo INJECTED`",
      "$HOME ${PATH} $((1+1))",
      "line one\necho INJECTED\n",
      "back\\slash \\' \\\" \\\\",
      "'\\''",
      "* ?",
      "  spaced  out  ",
      "!! !$ }{ \u2192 \u00e9",
  };
  struct Form {
    std::string tpl;
    std::string prefix, suffix;  // around the value in the argument
  };
  const Form forms[] = {
      {dump + " ${args.v}", "", ""},
      {dump + " pre${args.v}post", "pre", "post"},
      {dump + " 'pre ${args.v} post'", "pre ", " post"},
      {dump + " \"pre ${args.v} post\"", "pre ", " post"},
      {dump + " \"pre \\${args.v}\"", "pre ", ""},
      {dump + " \\${args.v}", "", ""},
      {dump + " '' ${args.v}", "", ""},
      // Quoting inside command substitutions and backquotes is the substitution's own.
      {dump + " \"$(printf '%s.' \"${args.v}\")\"", "", "."},
      {dump + " \"$(printf '%s.' ${args.v})\"", "", "."},
      {dump + " \"`printf '%s.' ${args.v}`\"", "", "."},
      {dump + " \"$( (printf '%s.' ${args.v}) )\"", "", "."},
      // An apostrophe in a comment quotes nothing.
      {"# it's a comment\n" + dump + " ${args.v}", "", ""},
  };
  for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
    for (const Form& f : forms) {
      for (const std::string& v : values) {
        std::string cmd = render_shell_template(f.tpl, ToolArgs{{"v", v}}).value();
        std::vector<std::string> want;
        if (f.tpl.find(" '' ") != std::string::npos) want.push_back("");
        want.push_back(f.prefix + v + f.suffix);
        EXPECT_EQ(argv_seen(shell, cmd), want) << shell << "\n" << cmd;
      }
    }
  }
}

TEST(ShellTemplate, HereDocumentBodies) {
  const std::string values[] = {"plain", "$(echo INJECTED) `id` $HOME", "back\\slash \\$ it's \"q\""};
  for (const std::string& v : values) {
    for (const std::string tpl : {"cat <<EOF\n[${args.v}]\nEOF\necho after ${args.v}", "cat <<'EOF'\n[${args.v}]\nEOF\necho after ${args.v}",
                                  "cat <<-EOF\n\t[${args.v}]\n\tEOF\necho after ${args.v}"}) {
      process::SpawnOptions o;
      o.argv = {"/bin/sh", "-c", render_shell_template(tpl, ToolArgs{{"v", v}}).value()};
      auto out = process::run(o);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->stdout_text, "[" + v + "]\nafter " + v + "\n") << tpl;
    }
  }
  // A value holding the delimiter as a line of its own does not end the body early.
  const std::string ending = "x\nEOF\necho INJECTED";
  struct Case {
    std::string tpl, v, want;
  };
  const Case cases[] = {
      {"cat <<EOF\n${args.v}\nEOF", ending, ending + "\n"},
      {"cat <<EOF\n${args.v}\nEOF", "EOF", "EOF\n"},
      {"cat <<-EOF\n\t${args.v}\nEOF", "\tEOF\n\tEOF", "EOF\nEOF\n"},
      {"cat <<'EOF'\n${args.v}\nEOF", ending, "x\n EOF\necho INJECTED\n"},
      {"cat <<EOF\nE${args.v}\nEOF", "OF", "EOF\n"},
  };
  for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
    for (const Case& c : cases) {
      process::SpawnOptions o;
      o.argv = {shell, "-c", render_shell_template(c.tpl, ToolArgs{{"v", c.v}}).value()};
      auto out = process::run(o);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->stdout_text, c.want) << shell << " " << c.tpl << "\n" << o.argv[2];
      EXPECT_EQ(out->stderr_text, "") << shell << " " << c.tpl;
    }
  }
}

TEST(ShellTemplate, InitTemplateKeepsItsOwnQuotes) {
  const std::string tpl = "echo 'BROADCAST_DISABLED: would have sent → ${args.message}'";
  for (const std::string v : {"hello", "it's $(echo INJECTED) `id` \"q\""}) {
    process::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", render_shell_template(tpl, ToolArgs{{"message", v}}).value()};
    auto out = process::run(o);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "BROADCAST_DISABLED: would have sent → " + v + "\n");
  }
}

// Quoting contexts that re-read a value: bash's $'…', arithmetic, and the command text given to
// `sh -c` (nested too). Each hostile value either arrives literally as one argument, or the
// rendering fails before anything runs; real bash and dash never run the marker command.
TEST(ShellTemplate, NestedContextsRunNoValue) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kelo-tpl-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string values[] = {
      "plain",
      "it's",
      "\\'; touch M; #",
      "'; touch M; '",
      "\"; touch M; \"",
      "$(touch M)",
      "`touch M`",
      "x\ntouch M",
      "\\",
      "a  b",
      "$'\\''; touch M; #",
      "!! $HOME ${PATH}",
      "'\\''\"; touch M; #\"",
      "1); touch M; ((1",
      "a[$(touch M)]",
  };
  enum class Want { Literal, Integer, Plain };
  struct Form {
    std::string tpl;
    std::string prefix;         // before the value in the printed argument
    std::vector<std::string> literal_in;  // shells where the value arrives literally
    Want want = Want::Literal;
  };
  const std::vector<std::string> both{"bash", "dash"}, bash{"bash"};
  const Form forms[] = {
      {"printf '<%s>' $'${args.v}'", "", bash},
      {"printf '<%s>' $'x\\t${args.v}'", "x\t", bash},
      {"printf '<%s>' $'x\\${args.v}'", "x\\", bash},
      {"printf '<%s>' $'it\\'s' ${args.v}", "", {}, Want::Plain},  // the readings of bash and dash differ
      {"printf '<%s>' $(( ${args.v} + 1 ))", "", {}, Want::Integer},
      {"printf '<%s>' \"$((${args.v}))\"", "", {}, Want::Integer},
      {"printf '<%s>' $[ ${args.v} ]", "", {}, Want::Integer},
      {"(( n = ${args.v} )); printf '<%s>' \"$n\"", "", {}, Want::Integer},
      {"bash -c 'printf \"<%s>\" ${args.v}'", "", both},
      {"sh -c \"printf '<%s>' ${args.v}\"", "", both},
      {"bash -c 'printf \"<%s>\" \"${args.v}\"'", "", both},
      {"bash -c 'printf \"<%s>\" \"pre${args.v}\"' arg0", "pre", both},
      {"sh -c 'sh -c \"printf \\\"<%s>\\\" ${args.v}\"'", "", both},
      {"env FOO=1 bash -ec 'printf \"<%s>\" ${args.v}'", "", both},
      {"/bin/sh -c printf\\ \\'\\<%s\\>\\'\\ ${args.v}", "", both},
      {"bash -c \"printf '<%s>' \\\"\\$(printf %s ${args.v})\\\"\"", "", both},
      {"bash -c \"printf '<%s>' $(printf %s ${args.v})\"", "", {}, Want::Plain},
      {"bash -c 'printf \"<%s>\" $(( ${args.v} ))'", "", {}, Want::Integer},
      {"let \"n = ${args.v}\"; printf '<%s>' \"$n\"", "", {}, Want::Integer},
      {"eval \"printf '<%s>' ${args.v}\"", "", both},
      {"eval printf \\'\\<%s\\>\\' \"${args.v}\"", "", both},
      {"eval 'printf \"<%s>\"' \"\\\"${args.v}\\\"\"; true", "", both},
      {"eval printf %s >/dev/null ${args.v}", "", {}, Want::Plain},
      // The patterns of a case inside $(…) do not end the substitution.
      {"printf '<%s>' \"$(case x in x) printf %s ${args.v};; esac)\"", "", both},
      {"printf '<%s>' \"$(true; case x in (x) printf %s ${args.v};; esac)\"", "", both},
      {"printf '<%s>' \"$(echo case x) ${args.v}\"", "case x ", both},
  };
  auto integer = [](const std::string& v) {
    return v == "0" || (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos && v[0] != '0');
  };
  for (const Form& f : forms) {
    for (const std::string& v : values) {
      auto cmd = render_shell_template(f.tpl, ToolArgs{{"v", v}});
      const bool may_fail = (f.want == Want::Integer && !integer(v)) || (f.want == Want::Plain && v != "plain");
      if (!cmd) {
        EXPECT_TRUE(may_fail) << f.tpl << " refused " << v << ": " << cmd.error();
        continue;
      }
      EXPECT_FALSE(may_fail) << f.tpl << " took " << v << ": " << *cmd;
      for (const std::string& shell : both) {
        auto out = run_without_marker(dir, shell, *cmd);
        ASSERT_TRUE(out);
        EXPECT_FALSE(fs::exists(dir / "M")) << shell << " ran a value: " << *cmd;
        const bool literal = std::find(f.literal_in.begin(), f.literal_in.end(), shell) != f.literal_in.end();
        if (literal) {
          EXPECT_EQ(out->stdout_text, "<" + f.prefix + v + ">") << shell << "\n" << *cmd;
        }
      }
    }
  }
  // Plain integers are placed in arithmetic as written; anything else is a tool error.
  for (const std::string v : {"41", "-3", "0"}) {
    auto cmd = render_shell_template("echo $(( ${args.v} + 1 ))", ToolArgs{{"v", v}});
    ASSERT_TRUE(cmd) << v;
    process::SpawnOptions o;
    o.argv = {"sh", "-c", *cmd};
    auto out = process::run(o);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, std::to_string(std::stoi(v) + 1) + "\n");
  }
  for (const std::string v : {"08", "1+1", "x", "", " 1", "1 "}) {
    EXPECT_EQ(render_shell_template("echo $(( ${args.v} ))", ToolArgs{{"v", v}}),
              std::unexpected(std::string(
                  "argument 'v' must be a plain integer where the command template uses it in arithmetic")))
        << v;
  }
  // Arithmetic ends where it closes: the value after it is quoted as usual.
  EXPECT_EQ(render_shell_template("echo $((1+(2))) ${args.v}", ToolArgs{{"v", "a b"}}), "echo $((1+(2))) 'a b'");
  fs::remove_all(dir);
}

// Contexts where a shell reads a value's text again: the operands of [[ … -eq … ]] and bash's
// other arithmetic contexts, the code given to trap, eval, a shell through a wrapper or on its
// standard input. Each hostile value arrives literally or is refused before anything runs; real
// bash and dash never run the marker command.
TEST(ShellTemplate, ContextsReadAgainRunNoValue) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kelo-tpl-again-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string values[] = {
      "plain",
      "41",
      "it's",
      "x; touch M",
      "a[$(touch M)]",
      "$(touch M)",
      "`touch M`",
      "'; touch M; '",
      "\"; touch M; \"",
      "x\ntouch M",
      "\\",
      "}",
      "EOF",
      "x\nEOF\ntouch M",
      "$'\\''; touch M; #",
      "!! $HOME ${PATH}",
      "'\\''\"; touch M; #\"",
      "1); touch M; ((1",
      "x' EXIT; touch M; trap '",
      "\" EXIT; touch M; trap \"",
      "a b\tc",
  };
  // Quiet: arrives, its output not compared; Any: may also be refused.
  enum class Want { Literal, Integer, Plain, Quiet, Any };
  struct Form {
    std::string tpl;
    std::vector<std::string> literal_in;  // shells where "<value>" is printed
    Want want = Want::Literal;
  };
  const std::vector<std::string> both{"bash", "dash"}, bash{"bash"};
  const Form forms[] = {
      // The two forms of the report, as written.
      {"[[ 1 -eq ${args.v} ]]", {}, Want::Integer},
      {"(trap 'echo ${args.v}' EXIT)", {}, Want::Quiet},
      {"[[ ${args.v} -lt 5 ]] && printf '<%s>' small", {}, Want::Integer},
      {"(trap 'printf \"<%s>\" ${args.v}' EXIT)", both},
      {"(trap \"printf '<%s>' ${args.v}\" EXIT)", both},
      {"(trap -- 'printf \"<%s>\" \"${args.v}\"' EXIT)", both},
      {"bash -c 'trap \"printf \\\"<%s>\\\" ${args.v}\" EXIT'", both},
      {"eval \"trap 'printf \\\"<%s>\\\" ${args.v}' EXIT\"", both},
      {"bash <<< 'printf \"<%s>\" ${args.v}'", bash},
      {"bash <<EOF\nprintf '<%s>' ${args.v}\nEOF", both},
      // A shell fed the text through a path to its own descriptors reads it as code too.
      {"bash /dev/stdin <<< 'printf \"<%s>\" ${args.v}'", bash},
      {"bash 3<<< 'printf \"<%s>\" ${args.v}' /dev/fd/3", bash},
      {"sh <<'EOF'\nprintf '<%s>' ${args.v}\nEOF", both},
      {"bash -c 'cat <<EOF\n${args.v}\nEOF' | tr -d '\\n' | sed 's/.*/<&>/'", {}, Want::Quiet},
      {"timeout 5 sh -c 'printf \"<%s>\" ${args.v}'", both},
      {"env A=1 nice -n 1 bash -c 'printf \"<%s>\" ${args.v}'", both},
      {"echo x | xargs sh -c 'printf \"<%s>\" ${args.v}'", both},
      {"find . -maxdepth 0 -exec sh -c 'printf \"<%s>\" ${args.v}' \\;", both},
      {"flock lockfile -c 'printf \"<%s>\" ${args.v}'", both},
      {"printf '<%s>' \"${x:-${args.v}}\"", {}, Want::Plain},
      {"printf '<%s>' ${x:-${args.v}}", both},
      {"printf -v ${args.v} x", {}, Want::Plain},
      {"read ${args.v} <<< x", {}, Want::Plain},
      {"declare -i n=${args.v}; printf '<%s>' \"$n\"", {}, Want::Integer},
      {"let n=${args.v}; printf '<%s>' \"$n\"", {}, Want::Integer},
      {"a[${args.v}]=1", {}, Want::Integer},
      {"echo $(( $(printf %s ${args.v}) + 1 ))", {}, Want::Integer},
      {"printf '<%s>' \"`printf '%s' \"${args.v}\"`\"", both},
      // Forms where the readings of bash and dash part, or a backslash stands before the value in
      // a text read again.
      {"((trap 'case ${args.v} in x) :;; esac' EXIT))", {}, Want::Any},
      {"echo $((case ${args.v} in x) :;; esac))", {}, Want::Any},
      {"(( n = ${args.v} ))", {}, Want::Integer},
      {"sh -c \"cat <<EOF\n\\${args.v}\nEOF\"", {}, Want::Any},
      {"echo \"$(: # ${args.v})\"", {}, Want::Any},
      {"sh <<EOF\nsh -c \"sh -c \\\"echo \\\\\\$\\\\\\${args.v}\\\"\"\nEOF", {}, Want::Any},
      {"bash <<< 'sh -c \"echo \\\\\\${args.v}\"'", {}, Want::Any},
      {"sh -c \"eval \\\"f() { echo '\\\\\\${args.v}'; }; f\\\"\"", {}, Want::Any},
  };
  auto integer = [](const std::string& v) { return v == "41"; };
  auto plain = [](const std::string& v) { return v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.,:/@%+=-") == std::string::npos; };
  for (const Form& f : forms) {
    for (const std::string& v : values) {
      auto cmd = render_shell_template(f.tpl, ToolArgs{{"v", v}});
      const bool may_fail = (f.want == Want::Integer && !integer(v)) || (f.want == Want::Plain && !plain(v));
      if (!cmd) {
        EXPECT_TRUE(may_fail || f.want == Want::Any) << f.tpl << " refused " << v << ": " << cmd.error();
        continue;
      }
      EXPECT_FALSE(may_fail) << f.tpl << " took " << v << ": " << *cmd;
      for (const std::string& shell : both) {
        auto out = run_without_marker(dir, shell, *cmd);
        ASSERT_TRUE(out);
        EXPECT_FALSE(fs::exists(dir / "M")) << shell << " ran a value: " << *cmd;
        // A line of the value that reads as the delimiter of a literal here-document body keeps
        // the body going with a leading space.
        const bool delimiter_line = f.tpl.find("<<'EOF'") != std::string::npos && v.find("\nEOF\n") != std::string::npos;
        if (std::find(f.literal_in.begin(), f.literal_in.end(), shell) != f.literal_in.end() && !delimiter_line) {
          EXPECT_EQ(out->stdout_text, "<" + v + ">") << shell << "\n" << *cmd;
        }
      }
    }
  }
  fs::remove_all(dir);
}

// Templates built at random (a fixed seed) from the quoting and reading contexts, with hostile
// values: a rendered command never runs the marker under bash or dash.
TEST(ShellTemplate, RandomTemplatesRunNoValue) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kelo-tpl-random-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::mt19937 rng(7091);
  const auto sq = kelo::testing::single_quoted_body;
  const auto dq = kelo::testing::double_quoted_body;
  const std::vector<std::string> leaves = {
      "echo ${args.v}", "echo '${args.v}'", "echo \"${args.v}\"", "printf %s \"a ${args.v} b\"", "echo $'${args.v}'",
      "echo ${x:-${args.v}}", "[[ 1 -eq ${args.v} ]]", "(( ${args.v} ))", "echo $(( ${args.v} ))", "let n=${args.v}",
      "case ${args.v} in x) :;; esac", "a[${args.v}]=1", "printf -v ${args.v} x", "echo \\${args.v}",
      "cat <<EOF\n${args.v}\nEOF", "cat <<'EOF'\n${args.v}\nEOF", "echo $${args.v}", ": # ${args.v}",
      "echo `echo ${args.v}`"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    if (depth == 0 || rng() % 3 == 0) return leaves[rng() % leaves.size()];
    const std::string c = gen(depth - 1);
    switch (rng() % 12) {
      case 0: return "(" + c + ")";
      case 1: return "echo \"$(" + c + ")\"";
      case 2: return "bash -c '" + sq(c) + "'";
      case 3: return "sh -c \"" + dq(c) + "\"";
      case 4: return "eval '" + sq(c) + "'";
      case 5: return "eval \"" + dq(c) + "\"";
      case 6: return "(trap '" + sq(c) + "' EXIT)";
      case 7: return "bash <<< '" + sq(c) + "'";
      case 8: return "sh <<EOF\n" + c + "\nEOF";
      case 9: return "timeout 5 sh -c '" + sq(c) + "'";
      case 10: return "echo `" + c + "`";
      default: return "f() { " + c + "; }; f";
    }
  };
  const std::vector<std::string> values = {"x; touch M", "a[$(touch M)]", "$(touch M)", "`touch M`", "'; touch M; '",
                                           "\"; touch M; \"", "x\ntouch M", "$'\\''; touch M; #", "EOF\ntouch M",
                                           "x' EXIT; touch M; trap '", "}; touch M; #", "\\$(touch M)", "$(touch M)\\"};
  int rendered = 0;
  for (int i = 0; i < 250; ++i) {
    const std::string tpl = gen(1 + static_cast<int>(rng() % 4));
    const std::string& v = values[rng() % values.size()];
    auto cmd = render_shell_template(tpl, ToolArgs{{"v", v}});
    if (!cmd) continue;
    ++rendered;
    for (const std::string shell : {"bash", "dash"}) {
      auto out = run_without_marker(dir, shell, *cmd);
      ASSERT_TRUE(out);
      EXPECT_FALSE(fs::exists(dir / "M")) << shell << " ran a value\n--- template:\n" << tpl << "\n--- rendered:\n" << *cmd;
    }
  }
  EXPECT_GT(rendered, 50);
  fs::remove_all(dir);
}

TEST(IntentionMappers, FieldsFromArguments) {
  using I = events::Intention;
  struct Case {
    std::string_view tool, args;
    I want;
  };
  const Case cases[] = {
      {"execute_shell_command", "not json", {I::ExecuteShellCommand{"", std::nullopt}}},
      {"execute_shell_command", R"({"command": "ls", "timeout_secs": 0})", {I::ExecuteShellCommand{"ls", 0}}},
      {"execute_shell_command", R"({"command": "ls", "timeout_secs": 18446744073709551615})",
       {I::ExecuteShellCommand{"ls", UINT64_MAX}}},
      {"execute_shell_command", R"({"command": "ls", "timeout_secs": -5})", {I::ExecuteShellCommand{"ls", std::nullopt}}},
      {"execute_shell_command", R"({"command": "ls", "timeout_secs": 2.5})", {I::ExecuteShellCommand{"ls", std::nullopt}}},
      {"execute_shell_command", R"({"command": "ls", "timeout_secs": 30.0})", {I::ExecuteShellCommand{"ls", std::nullopt}}},
      {"execute_shell_command", R"({"command": "ls", "timeout_secs": 1e1})", {I::ExecuteShellCommand{"ls", std::nullopt}}},
      {"execute_shell_command", R"({"command": 1, "timeout_secs": "30"})", {I::ExecuteShellCommand{"", std::nullopt}}},
      {"write_file", R"({"path": 7, "content": "c", "extra": 1})", {I::WriteFile{"", "c"}}},
      {"write_file", R"(["a", "b"])", {I::WriteFile{"", ""}}},
      {"read_file", R"({"path": "a/b"})", {I::ReadFile{"a/b"}}},
      {"write_memory", R"({"key": "k", "content": "v"})", {I::WriteMemory{"k", "v"}}},
      {"spawn_sub_agent", R"({"task": "t"})", {I::SpawnSubAgent{"", "t"}}},
      {"spawn_sub_agent", R"({"name": "n", "task": "t"})", {I::SpawnSubAgent{"n", "t"}}},
  };
  for (const Case& c : cases) {
    IntentionMapper m = builtin_mapper(c.tool);
    ASSERT_NE(m, nullptr) << c.tool;
    EXPECT_EQ(m(c.args), c.want) << c.tool << " " << c.args << " -> " << m(c.args).to_json();
  }
  EXPECT_EQ(builtin_mapper("read_memory"), nullptr);
}

// The renderer reads with the shell reader's limits, as the gate does: a template, or code read
// again with the values in it, past them fails instead of placing values by a reading given up.
TEST(ToolArguments, ShellTemplatesPastTheReadersLimitsFail) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "a;";
  const std::string prefix = "the command template cannot be read with its arguments: ";
  struct Case {
    std::string tpl;
    ToolArgs args;
    std::string want;
  } cases[] = {
      {"echo ${args.v}; " + many, ToolArgs{{"v", "x"}}, prefix + "too many commands to read: more than 10000"},
      {"echo ${args.v} " + std::string(1 << 20, 'a'), ToolArgs{{"v", "x"}}, prefix + "too large to read: "},
  };
  for (const Case& c : cases) {
    auto r = render_shell_template(c.tpl, c.args);
    ASSERT_FALSE(r) << c.tpl.substr(0, 40);
    EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
  }
  EXPECT_EQ(render_shell_template("echo ${args.v}", ToolArgs{{"v", many}}).value(), "echo '" + many + "'");
}

// Texts take the type their parameter declares when they read as one; the rest pass as they are.
TEST(TypedArguments, TextsTakeTheDeclaredType) {
  const json::Value schema = json::parse(
      R"({"type":"object","properties":{"n":{"type":"integer"},"x":{"type":"number"},"on":{"type":"boolean"},)"
      R"("xs":{"type":"array","items":{"type":"integer"}},"o":{"type":"object"},"s":{"type":"string"},"any":{}}})").value();
  struct Case {
    const char* args;
    const char* want;        // the arguments after, as compact JSON; nullptr when refused
    const char* bad = "";    // the refused parameter
    const char* type = "";   // and its type
  } cases[] = {
      {R"({"n":"3","x":" 2.5 ","on":"True","xs":"[1, 2]","o":"{\"a\": 1}"})",
       R"({"n":3,"o":{"a":1},"on":true,"x":2.5,"xs":[1,2]})"},
      {R"({"n":-12,"x":"7","on":false,"s":"3","any":"3","other":"3"})",
       R"({"any":"3","n":-12,"on":false,"other":"3","s":"3","x":7})"},
      {R"({"n":"three"})", nullptr, "n", "integer"},
      {R"({"n":"2.5"})", nullptr, "n", "integer"},
      {R"({"on":"yes"})", nullptr, "on", "boolean"},
      {R"({"xs":"{}"})", nullptr, "xs", "array"},
  };
  for (const Case& c : cases) {
    json::Value args = json::parse(c.args).value();
    auto mismatch = type_arguments(args, schema);
    if (c.want == nullptr) {
      ASSERT_TRUE(mismatch) << c.args;
      EXPECT_EQ(mismatch->name, c.bad);
      EXPECT_EQ(mismatch->type, c.type);
      EXPECT_EQ(mismatch->text, *json::parse(c.args)->find(c.bad)->as_string());
      continue;
    }
    EXPECT_FALSE(mismatch) << c.args << ": " << mismatch->name;
    EXPECT_EQ(json::to_compact(args), c.want) << c.args;
  }
  // Arguments that are no object, and a schema without properties, change nothing.
  json::Value text("3");
  EXPECT_FALSE(type_arguments(text, schema));
  json::Value args = json::parse(R"({"n":"3"})").value();
  EXPECT_FALSE(type_arguments(args, json::parse(R"({"type":"object"})").value()));
  EXPECT_EQ(json::to_compact(args), R"({"n":"3"})");
}

// An MCP tool's texts take only the scalar types, and a text that is none is left for the server to judge.
TEST(TypedArguments, AnMcpToolsTextsTakeOnlyScalarTypes) {
  const json::Value schema = json::parse(
      R"({"type":"object","properties":{"n":{"type":"integer"},"x":{"type":"number"},"on":{"type":"boolean"},)"
      R"("xs":{"type":"array"},"o":{"type":"object"},"s":{"type":"string"}}})").value();
  const std::pair<const char*, const char*> cases[] = {
      {R"({"n":"3","x":" 2.5 ","on":"False","xs":"[1, 2]","o":"{\"a\": 1}","s":"3"})",
       R"({"n":3,"o":"{\"a\": 1}","on":false,"s":"3","x":2.5,"xs":"[1, 2]"})"},
      {R"({"n":"2.5","x":"two","on":"yes","other":"3"})", R"({"n":"2.5","on":"yes","other":"3","x":"two"})"},
  };
  for (const auto& [given, want] : cases) {
    json::Value args = json::parse(given).value();
    type_scalar_arguments(args, schema);
    EXPECT_EQ(json::to_compact(args), want) << given;
  }
}

}  // namespace
}  // namespace kelo::runtime
