/*
 * Exercises placeholder substitution in config text. interpolate_template replaces `${...}`
 * placeholders from a Variables map and from `env.` environment variables. It leaves forms with a
 * `steps.`, `inputs.` or `args.` prefix untouched and skips lines whose first non-blank character
 * is `#`. It fails on the first placeholder it cannot resolve, and the tests compare that error's
 * display and way_on texts. interpolate_env_only does the same for `env.` placeholders alone and
 * can hand back the names it read, while is_comment_line and find_placeholders are checked
 * directly, the latter against Python's re module.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "config/template.hpp"

using namespace kelo::config;

namespace {

// Remembers every name it sets and unsets each one when it goes out of scope, so values do not
// leak into later tests; the names are removed, not restored to any earlier value.
struct EnvGuard {
  std::vector<std::string> names;
  void set(const char* n, const char* v) {
    // The third argument 1 overwrites a value already present.
    setenv(n, v, 1);
    names.emplace_back(n);
  }
  ~EnvGuard() {
    for (auto& n : names) unsetenv(n.c_str());
  }
};

// Folds success and failure into one string so each row is a single comparison; a failure reads
// "error: " followed by the error's display text.
std::string outcome(const std::expected<std::string, ConfigError>& r) { return r ? *r : "error: " + r.error().display(); }

}  // namespace

TEST(Interpolation, FullForm) {
  EnvGuard env;
  env.set("KELO_T_HOME", "/home/u");
  env.set("KELO_T_EMPTY", "");
  env.set("KELO_T_NESTED", "${env.KELO_T_HOME}");
  env.set("KELO_T_BAD", "\xff");
  unsetenv("KELO_T_UNSET");
  // The odd keys show how a placeholder's name is cut and looked up. `${  }` trims to the empty
  // key. `${a${b}}` takes `a${b` as the name and leaves the last `}` as text. `inputs` resolves as
  // a plain name, while `${inputs.x}` stays untouched because of its prefix even though the map
  // holds that key.
  Variables vars{{"project.name", "demo"}, {"region", "eu"}, {"", "empty-key"}, {"inputs", "plain"},
                 {"inputs.x", "never"}, {"a${b", "odd"}};
  struct Row {
    std::string in, out;
  };
  // The rows also set these rules. Whitespace is trimmed only around the whole name, not after
  // `env.`. An environment value is inserted as is and not expanded again. `${}` is no placeholder
  // at all, and a `$` before `${` stays literal. A whole `#` line keeps its placeholders, but a
  // `#` after a value does not protect them. Only the first unresolved placeholder is reported.
  std::vector<Row> rows = {
      {"", ""},
      {"no placeholders", "no placeholders"},
      {"h: ${env.KELO_T_HOME}", "h: /home/u"},
      {"h: ${ env.KELO_T_HOME }", "h: /home/u"},
      {"h: ${env. KELO_T_HOME}", "error: unresolved template variable `${env. KELO_T_HOME}` in f.yml"},
      {"e: '${env.KELO_T_EMPTY}'", "e: ''"},
      {"n: ${env.KELO_T_NESTED}", "n: ${env.KELO_T_HOME}"},
      {"b: ${env.KELO_T_BAD}", "error: unresolved template variable `${env.KELO_T_BAD}` in f.yml"},
      {"p: ${project.name}/${region}", "p: demo/eu"},
      {"v: ${project.version}", "error: unresolved template variable `${project.version}` in f.yml"},
      {"r: ${steps.a.output} ${inputs.topic} ${args.q}", "r: ${steps.a.output} ${inputs.topic} ${args.q}"},
      {"i: ${inputs.x} ${inputs}", "i: ${inputs.x} plain"},
      {"x: ${}", "x: ${}"},
      {"x: ${  }", "x: empty-key"},
      {"x: ${region}}", "x: eu}"},
      {"x: $${region}", "x: $eu"},
      {"x: ${a${b}}", "x: odd}"},
      {"# ${env.KELO_T_UNSET}\n  #${nope}\nk: v", "# ${env.KELO_T_UNSET}\n  #${nope}\nk: v"},
      {"k: v # ${env.KELO_T_UNSET}", "error: unresolved template variable `${env.KELO_T_UNSET}` in f.yml"},
      {"a: ${first}\nb: ${second}", "error: unresolved template variable `${first}` in f.yml"},
      {"q: ${env.KELO_T_HOME=x}", "error: unresolved template variable `${env.KELO_T_HOME=x}` in f.yml"},
      {"a: ${re\ngion}", "error: unresolved template variable `${re\ngion}` in f.yml"},
  };
  // Each row uses the same variables and the file name `f.yml`, which ends every error text; the
  // input is streamed on failure to name the row.
  for (const auto& row : rows) EXPECT_EQ(outcome(interpolate_template(row.in, vars, "f.yml")), row.out) << row.in;
}

// Under the display text: the placeholder's line, and where to set a variable or the name meant.
TEST(Interpolation, UnresolvedWayOn) {
  EnvGuard env;
  env.set("KELO_T_BAD", "\xff");
  unsetenv("KELO_T_UNSET");
  Variables vars{{"project.name", "demo"}, {"region", "eu"}};
  struct Row {
    std::string in, way_on;
  };
  // way_on gives the placeholder's 1-based line, counted over all lines including comment lines.
  // It then adds one of four things: the unset variable, an environment value that is not UTF-8,
  // the closest known placeholder, or the list of forms when nothing is close. With two bad
  // placeholders on one line, as in the `${arg.q}` row, the first is the one reported.
  std::vector<Row> rows = {
      {"a: 1\nb: ${env.KELO_T_UNSET}",
       "`${env.KELO_T_UNSET}` at line 2 reads the environment variable KELO_T_UNSET, which is not set: set it in "
       "the project's `.env` file or in the environment"},
      {"b: ${env.KELO_T_BAD}", "`${env.KELO_T_BAD}` at line 1 reads the environment variable KELO_T_BAD, whose value "
                               "is not valid UTF-8"},
      {"# ${nope}\n\n\nt: \"${input.topic}\"", "`${input.topic}` at line 4: did you mean `${inputs.topic}`?"},
      {"t: ${arg.q} ${inputs.q}", "`${arg.q}` at line 1: did you mean `${args.q}`?"},
      {"p: ${project.nmae}", "`${project.nmae}` at line 1: did you mean `${project.name}`?"},
      {"r: ${regoin}", "`${regoin}` at line 1: did you mean `${region}`?"},
      {"x: ${wholly_unlike}", "`${wholly_unlike}` at line 1: placeholders are `${env.NAME}`, `${project.name}`, "
                              "`${inputs.NAME}`, `${args.NAME}`, `${steps.ID.output}` or a name of `variables:` in "
                              "project.yml"},
  };
  for (const auto& row : rows) {
    auto r = interpolate_template(row.in, vars, "f.yml");
    ASSERT_FALSE(r) << row.in;
    EXPECT_EQ(r.error().way_on(), row.way_on) << row.in;
  }
  // project.yml resolves `env.` only; the others stay for later.
  auto r = interpolate_env_only("a: ${input.topic}\nb: ${env.KELO_T_UNSET}", "project.yml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get<ConfigError::UnresolvedVariable>()->line, 2u);
}

TEST(Interpolation, EnvironmentOnlyForm) {
  EnvGuard env;
  env.set("KELO_T_URL", "http://x");
  unsetenv("KELO_T_UNSET");
  // Only the lower-case `env.` prefix is resolved: `${ENV.HOME}`, `${project.name}` and `${x}`
  // come back unchanged and raise no error.
  EXPECT_EQ(outcome(interpolate_env_only("u: ${env.KELO_T_URL}\nn: ${project.name}\nv: ${x}\nE: ${ENV.HOME}", "project.yml")),
            "u: http://x\nn: ${project.name}\nv: ${x}\nE: ${ENV.HOME}");
  // With two unset variables, the first one ends the run and is the one named.
  EXPECT_EQ(outcome(interpolate_env_only("a: ${env.KELO_T_UNSET}\nb: ${env.KELO_T_UNSET2}", "project.yml")),
            "error: unresolved template variable `${env.KELO_T_UNSET}` in project.yml");
}

// The names project.yml reads from the environment: each replaced one once, in order; not those of
// comment lines, nor what only looks like one.
TEST(Interpolation, EnvironmentNamesRead) {
  EnvGuard env;
  env.set("KELO_T_KEY", "k");
  env.set("KELO_T_URL", "http://x");
  std::vector<std::string> names;
  // The names vector is the fourth argument, and the spaces inside `${ env.KELO_T_KEY }` are
  // trimmed before the name is recorded.
  auto r = interpolate_env_only(
      "key: ${ env.KELO_T_KEY }\n# ${env.KELO_T_COMMENTED}\nurl: ${env.KELO_T_URL}\nagain: ${env.KELO_T_KEY}\n"
      "x: ${ENV.KELO_T_KEY} ${project.name}\n",
      "project.yml", nullptr, &names);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(names, (std::vector<std::string>{"KELO_T_KEY", "KELO_T_URL"}));
}

// A position counts as commented only when a `#` precedes it on its line with nothing but blanks
// before that `#`. find("${y}") is 11, so 11 - 6 = 5 is the first blank of the second line, before
// its `#`, and is judged false; position 0 is false the same way.
TEST(Interpolation, CommentLines) {
  std::string t = "a: 1\n  # x ${y}\nb: 2 # ${z}\r\n\t#${w}";
  EXPECT_FALSE(is_comment_line(t, t.find("${y}") - 6));
  EXPECT_TRUE(is_comment_line(t, t.find("${y}")));
  EXPECT_FALSE(is_comment_line(t, t.find("${z}")));
  // The `\r` belongs to the third line; the fourth starts with a tab, a blank, so its `#` makes
  // the position commented.
  EXPECT_TRUE(is_comment_line(t, t.find("${w}")));
  EXPECT_FALSE(is_comment_line(t, 0));
}

TEST(Interpolation, LongLinesOfPlaceholders) {
  // Each line is judged once for all its placeholders: judging every placeholder by scanning back
  // to its line start took minutes for a file of one long line.
  const std::size_t n = 1000000;
  std::string line;
  for (std::size_t i = 0; i < n; ++i) line += "${x}";
  // One long line of a million placeholders to replace, the same line commented out to keep, and a
  // short line whose trailing comment is still replaced.
  std::string text = "a: " + line + "\n  # " + line + "\nb: ${x} # ${x}\n";
  auto r = interpolate_template(text, Variables{{"x", "y"}}, "f.yml");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "a: " + std::string(n, 'y') + "\n  # " + line + "\nb: y # y\n");
  // A short case of the same rules: the commented `${x}` is kept, and the last line, which has no
  // newline at its end, fails on `${nope}`.
  EXPECT_EQ(outcome(interpolate_template("a: ${x}${x}\n#${x}\n${x} ${nope}", Variables{{"x", "y"}}, "f.yml")),
            "error: unresolved template variable `${nope}` in f.yml");
}

// Pins find_placeholders to the pattern `\$\{([^}]+)\}`: a Python script prints the groups
// re.finditer finds, and the raw texts must equal them. The five found are `a\nb`, `c`, `a`,
// `a${b` and ` y `. `${}` has no character to capture and `${unclosed` has no closing brace.
TEST(Interpolation, MatchesAgreeWithPythonRe) {
  const std::string text = "${a\nb} $${c} ${a}} ${a${b}} ${} x${ y }z ${unclosed";
  std::string dir = ::testing::TempDir();
  std::string path = dir + "/placeholders.txt";
  std::string py = dir + "/placeholders.py";
  std::ofstream(path) << text;
  std::ofstream(py) << "import re, sys\n"
                       "t = open(sys.argv[1]).read()\n"
                       "print('|'.join(m.group(1) for m in re.finditer(r'\\$\\{([^}]+)\\}', t)), end='')\n";
  // KELO_PYTHON is a compile-time definition holding the interpreter command.
  std::string script = std::string(KELO_PYTHON) + " " + py + " " + path;
  FILE* p = popen(script.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string expected;
  char buf[256];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) expected.append(buf, n);
  // pclose returns the script's exit status, so a failing interpreter stops the test instead of
  // comparing against empty output.
  ASSERT_EQ(pclose(p), 0);
  std::string got;
  auto matches = find_placeholders(text);
  // raw is the text between the braces, joined with `|` exactly as the script joins them.
  for (std::size_t i = 0; i < matches.size(); ++i) got += (i ? "|" : "") + std::string(matches[i].raw);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(matches.size(), 5u);
}
