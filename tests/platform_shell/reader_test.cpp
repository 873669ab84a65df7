// The shell reader, rule by rule: each table gives texts and the reading expected (in the compact
// form of dump.hpp), and the texts where real shells are the judges are checked against them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "dump.hpp"
#include "platform/process/process.hpp"
#include "platform/shell/syntax.hpp"

namespace kelo::shell {
namespace {

using test::dump;

struct Row {
  std::string text;
  std::string want;
  Dialect dialect = Dialect::Bash;
};

void check(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    EXPECT_EQ(dump(r.text, r.dialect), r.want) << "text: " << r.text;
  }
}

TEST(ShellReader, Quoting) {
  check({
      {"echo 'a b' \"c $d \\\" e\" f\\ g", "echo 'a b' \"c $d \\\" e\" f\\ g"},
      {"echo 'it'\\''s'", "echo 'it'\\''s'"},
      {"echo \"'\" $(x) \"'\"", "echo \"'\" $(x) \"'\""},
      {"echo \\'$(x)\\'", "echo \\'$(x)\\'"},
      {"echo \"a\\$b\\`c\\\\d\\qe\"", "echo \"a\\$b\\`c\\\\d\\qe\""},
      {"a\\\nb c", "ab c"},                // a line continuation joins the word
      {"echo \"x\\\ny\"", "echo \"xy\""},  // also inside double quotes
      {"echo 'x\\\ny'", "echo 'x\\\ny'"},  // not inside single quotes
      // bash's $'…' decodes escapes; a POSIX shell reads `$` and a single-quoted string.
      {"echo $'a\\tb\\x41\\101\\u00e9\\'c'", "echo $'a\tbAA\u00e9'c'"},
      {"echo $'it\\'s' x", "echo $'it's' x"},
      {"echo $'it\\'s' x", "echo $'it\\'s' x…", Dialect::Posix},
      {"echo $\"t $x\"", "echo \"t $x\""},
      {"echo $\"t\"", "echo $\"t\"", Dialect::Posix},
  });
}

TEST(ShellReader, ExpansionsAndSubstitutions) {
  check({
      {"echo $HOME ${x:-y} $1 $? $$ ${10} $@ $", "echo $HOME ${x:-y} $1 $? $$ ${10} $@ $"},
      {"echo ${x:-$(a)} ${y#*.} ${z/a/$b}", "echo ${x:-$(a)} ${y#*.} ${z/a/$b}"},
      {"echo \"${x:-\"a b\"}\"", "echo \"${x:-\"a b\"}\""},
      {"echo $(a $(b) `c`)", "echo $(a $(b) `c`)"},
      // Backquoted bodies are unescaped before they are read.
      {"echo `a \\`b\\` c`", "echo `a `b` c`"},
      {"echo \"`d \\\"e\\\"`\"", "echo \"`d \"e\"`\""},
      {"echo $(( 1 + (2) )) $[1+2] $(( $(a) ))", "echo $(( 1 + (2) )) $((1+2)) $(( $(a) ))"},
      // $(( that does not close as )) is a substitution holding a subshell.
      {"echo $( (x) ) $((x) ; (y))", "echo $((x)) $((x) ; (y))"},
      {"cat <(a) >(b) x<(c)", "cat <(a) >(b) x<(c)"},
      {"echo @(a|b) !(c) x*(y)", "echo @(a|b) !(c) x*(y)"},
      {"arr=(1 'two' $(x) [k]=v) b=($y) cmd", "arr=(1 'two' $(x) [k]=v) b=($y) cmd"},
      // A `case` inside $(…) does not end it at its patterns' `)`.
      {"echo $(case x in x) y;; esac) z", "echo $(case x[x=>y]) z"},
      {"echo \"$(case x in (x) echo \")\";; esac)\"", "echo \"$(case x[x=>echo \")\"])\""},
      // A comment inside $(…) runs to its end of line, parentheses included.
      {"echo $(a # )\n)", "echo $(a)"},
  });
}

TEST(ShellReader, CommandsAndPositions) {
  check({
      {"x=1 y+=2 a[i]=3 cmd arg", "x=1 y+=2 a[i]=3 cmd arg"},
      {"cmd x=1", "cmd x=1"},
      {"a | b |& c && d || e & f ; g\nh", "a | b | c ; d ; e ; f ; g ; h"},
      {"{ a; b; } > f", "{a ; b} >f"},
      {"{a; }", "{a"},  // `{a` is a word, and the `}` closes nothing
      {"(a; (b)) >f", "(a ; (b)) >f"},
      {"if a; then b; elif c; then d; else e; fi", "if[a][b][c][d][e]"},
      {"while a; do b; done; until c; do d; done", "while[a][b] ; until[c][d]"},
      {"for i; do x; done; for i in a b; do y; done", "for i[][x] ; for i[a b][y]"},
      {"for ((i=0;i<2;i++)); do z; done", "for((i=0;i<2;i++))[z]"},
      {"select s in a b\ndo x\ndone", "select s[a b][x]"},
      {"case $x in a|b) c;; (d) e;& *) f;;& esac", "case $x[a|b=>c][d=>e][*=>f]"},
      {"case x in\n  (y|x) a ;;\nesac", "case x[y|x=>a]"},
      {"function f { a; }; g() (b); h ( ) { c; }", "f(){a} ; g()(b) ; h(){c}"},
      {"[[ -n $a && ( b < c || ! d ) ]] && (( x = 1 ))", "[[-n $a && ( b < c || ! d )]] ; (( x = 1 ))"},
      {"[[ $x =~ ^(a|b)$ ]]", "[[$x =~ ^(a|b)$]]"},
      {"coproc N { a; }; coproc b c", "coproc N {a} ; coproc b c"},
      {"! time -p a | b", "! time a | b"},
      {"if ! a; then :; fi", "if[! a][:]"},
      {"echo if then fi", "echo if then fi"},  // reserved words only at a command's start
      {"# comment ; b\nc # d", "c"},
      {"echo a#b '#' \\#c", "echo a#b '#' \\#c"},
  });
}

TEST(ShellReader, Redirections) {
  check({
      {"cat <<< \"$x\" 0<f 3<>g {fd}>h >&- 2>&1 &>i &>>j >|k", "cat <<<\"$x\" 0<f 3<>g {fd}>h >&- 2>&1 &>i &>>j >|k"},
      {">log touch hit", "touch hit >log"},
      {"echo a2>f", "echo a2 >f"},
      {"echo 2 >f", "echo 2 >f"},
      // POSIX shells read &> as `&` then `>`, and {fd} as a word.
      {"echo a &>f", "echo a ; >f", Dialect::Posix},
      {"cat {fd}>h", "cat {fd} >h", Dialect::Posix},
  });
}

TEST(ShellReader, HereDocuments) {
  check({
      {"cat <<EOF >out\nhi $x\nEOF\necho done", "cat <<EOF{hi $x\n} >out ; echo done"},
      {"cat <<'EOF'\nhi $x\nEOF", "cat <<'EOF'{hi $x\n}"},
      {"cat <<\\EOF\nhi $x\nEOF", "cat <<\\EOF{hi $x\n}"},
      {"cat <<-E1 <<\"E2\"\n\tbody $x\n\tE1\nlit $y\nE2\nnext", "cat <<-E1{\tbody $x\n} <<\"E2\"{lit $y\n} ; next"},
      // Without a quoted delimiter, a backslash at the end of a line joins the next one to it.
      {"cat <<EOF\na\\\nEOF\nb\nEOF\necho after", "cat <<EOF{aEOF\nb\n} ; echo after"},
      {"cat <<'EOF'\na\\\nEOF\nb\nEOF", "cat <<'EOF'{a\\\n} ; b ; EOF"},
      {"echo $(cat <<EOF\n)\nEOF\n)", "echo $(cat <<EOF{)\n})"},
      {"cat <<EOF\nno end", "cat <<EOF{no end…}"},
      {"bash <<EOF\nrm $(x)\nEOF", "bash <<EOF{rm $(x)\n}"},
  });
  Parse p = parse("cat <<A; cat <<B\na\nA\nb\nB\n", Dialect::Posix);
  ASSERT_EQ(p.heredocs.size(), 2u);
  EXPECT_TRUE(p.heredocs[0]->closed && p.heredocs[1]->closed);
  EXPECT_EQ(p.heredocs[1]->delimiter, "B");
}

// Text the shells refuse is still read as far as it goes, and the damage is recorded; the texts
// both shells accept leave no error. Real bash and dash are the judges (`-n` reads without running).
TEST(ShellReader, ErrorsAgreeWithTheShells) {
  struct Case {
    std::string text;
    std::string want;  // the reading
  };
  const Case bad[] = {
      {"echo a )", "echo a"},
      {"fi; then x", "x"},
      {"echo 'unterminated", "echo 'unterminated…"},
      {"echo $(a", "echo $(a…"},
      {"echo \"a", "echo \"a…"},
      {"echo `a", "echo `a…"},
      {"if a; then b", "if[a][b]"},
      {"(a", "(a)"},
      {"{ a;", "{a}"},
      {"case x in x) a", "case x[x=>a]"},
  };
  const std::string good[] = {
      "echo a", "a && b || c", "(a) > f", "{ a; } 2>&1", "f() { a; }", "case x in x) a;; esac", "cat <<EOF\nx\nEOF",
      "echo $(case x in x) y;; esac)", "for i in 1 2; do :; done", "a | b & c; d", "! a", "echo $((1+2)) ${x:-y}",
  };
  auto shell_accepts = [](const std::string& shell, const std::string& text) {
    process::SpawnOptions o;
    o.argv = {shell, "-n", "-c", text};
    auto r = process::run(o);
    return r && r->status.code == 0;
  };
  for (const Case& c : bad) {
    Parse p = parse(c.text, Dialect::Bash);
    EXPECT_FALSE(p.errors.empty()) << c.text;
    EXPECT_EQ(test::dump(p.program, c.text), c.want) << c.text;
    EXPECT_FALSE(shell_accepts("bash", c.text)) << c.text;
    EXPECT_FALSE(shell_accepts("dash", c.text)) << c.text;
  }
  for (const std::string& text : good) {
    EXPECT_TRUE(parse(text, Dialect::Bash).errors.empty()) << text;
    EXPECT_TRUE(parse(text, Dialect::Posix).errors.empty()) << text;
    EXPECT_TRUE(shell_accepts("bash", text)) << text;
    EXPECT_TRUE(shell_accepts("dash", text)) << text;
  }
}

// The tokens read at the outer level, with the subshells open around each.
TEST(ShellReader, TokensOfTheOuterLevel) {
  auto tokens = [](std::string_view text) {
    Parse p = parse(text, Dialect::Bash);
    std::string out;
    for (const Token& t : p.tokens) {
      static constexpr const char* kKinds[] = {"w", "o", "nl", "body", "#"};
      out += std::string(kKinds[static_cast<int>(t.kind)]) + ":" + std::string(text.substr(t.span.begin, t.span.size())) +
             (t.subshells ? "@" + std::to_string(t.subshells) : "") + " ";
    }
    return out;
  };
  EXPECT_EQ(tokens("make 2>&1"), "w:make o:2>& w:1 ");
  EXPECT_EQ(tokens("echo $(a; b) (c; d)"), "w:echo w:$(a; b) o:( w:c@1 o:;@1 w:d@1 o:) ");
  EXPECT_EQ(tokens("(case x in x) a;; esac)"), "o:( w:case@1 w:x@1 w:in@1 w:x@1 o:)@1 w:a@1 o:;;@1 w:esac@1 o:) ");
  EXPECT_EQ(tokens("cat <<E\nx\nE\n# c\ny"), "w:cat o:<< w:E nl:\n body:x\nE\n #:# c nl:\n w:y ");
}

TEST(ShellReader, WordValues) {
  struct Case {
    std::string word;
    std::string value;
    bool literal;
  };
  const Case cases[] = {
      {"'a b'\"c\"d\\ e", "a bcd e", true},
      {"$'\\x74ouch'", "touch", true},
      {"\"a$x\"", "a$x", false},
      {"`echo`", "`echo`", false},
      {"a$(b)c", "a$(b)c", false},
      {"\"\\$x\"", "$x", true},
  };
  for (const Case& c : cases) {
    Parse p = parse("cmd " + c.word, Dialect::Bash);
    ASSERT_EQ(p.program.pipelines.size(), 1u) << c.word;
    const Word& w = p.program.pipelines[0].commands[0].words[1];
    WordValue v = word_value(w, "cmd " + c.word);
    EXPECT_EQ(v.value, c.value) << c.word;
    EXPECT_EQ(v.literal, c.literal) << c.word;
  }
  EXPECT_EQ(decode_ansi("a\\n\\t\\e\\cA\\101\\0101\\x4a\\u263a\\q"), "a\n\t\x1b\x01" "A\b1J\u263a\\q");
  EXPECT_EQ(unescape_backticks("a \\` \\$ \\\\ \\\" \\q", false), "a ` $ \\ \\\" \\q");
  EXPECT_EQ(unescape_backticks("\\\"", true), "\"");
  auto shape = assignment_shape("a[$(x)]+=v");
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->name, "a");
  EXPECT_EQ(*shape->subscript, "$(x)");
  EXPECT_EQ(shape->value_offset, 9u);
  EXPECT_FALSE(assignment_shape("1a=b"));
  EXPECT_FALSE(assignment_shape("'a'=b"));
  EXPECT_FALSE(assignment_shape("a[x=b"));
  // Arithmetic text: quotes are plain text there, substitutions parts of their own.
  const auto parts = parse_arithmetic("a['$(touch M)'] + $x + `y`", Dialect::Bash);
  std::string kinds;
  for (const Part& p : parts) kinds += std::to_string(static_cast<int>(p.kind)) + ",";
  EXPECT_EQ(kinds, "0,5,0,4,0,6,");
}

// bash keeps words as C strings: a NUL written in $'…' ends the quoted text there, and the word
// goes on after the closing quote. bash itself is the judge of each value.
TEST(ShellReader, AnsiQuotesEndAtNul) {
  const std::string words[] = {
      "$'touch\\0x'", "$'touch\\x00x'", "$'touch\\c@x'", "$'touch\\u0000x'", "$'touch\\U00000000x'",
      "$'touch\\000x'", "$'tou'$'ch\\0x'", "$'ab\\0cd'ef", "$'\\0'touch",
  };
  for (const std::string& word : words) {
    Parse p = parse("cmd " + word, Dialect::Bash);
    ASSERT_EQ(p.program.pipelines.size(), 1u) << word;
    const WordValue v = word_value(p.program.pipelines[0].commands[0].words[1], "cmd " + word);
    const std::string script = ::testing::TempDir() + "kelo-nul-" + std::to_string(::getpid()) + ".sh";
    std::ofstream(script) << "printf '%s' " << word << "\n";
    std::string shown;
    if (FILE* f = ::popen(("bash '" + script + "'").c_str(), "r")) {
      char buf[256];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) shown.append(buf, n);
      ::pclose(f);
    }
    std::filesystem::remove(script);
    EXPECT_EQ(v.value, shown) << word;
    EXPECT_EQ(v.value.find('\0'), std::string::npos) << word;
  }
}

// bash's `time` is a keyword before a pipeline (groups and coproc included), with `-p` and then
// `--` of its own; POSIX shells run a program of that name.
TEST(ShellReader, TimeKeyword) {
  check({
      {"time { a; }", "time {a}"},
      {"time -p { a; }", "time {a}"},
      {"time -p -- { a; } | b", "time {a} | b"},
      {"time -- ! a", "! time a"},
      {"! time coproc a", "! time coproc a"},
      {"time -p -p a", "time -p a"},  // a second -p is the command
      {"time -p { a; }", "time -p {a", Dialect::Posix},
  });
}

// Deep nesting costs no stack beyond a bound: the rest is kept as text and flagged.
TEST(ShellReader, DeepNestingIsBounded) {
  for (std::string open : {"$(", "(", "${x:-", "\"$(", "$((", "a=(", "[[ ( ", "<("}) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += open;
    Parse p = parse(text, Dialect::Bash);
    EXPECT_FALSE(p.errors.empty() && !p.too_deep) << open;
  }
  std::string ok = "touch M";
  for (int i = 0; i < 20; ++i) ok = "echo $(" + ok + ")";
  EXPECT_FALSE(parse(ok, Dialect::Bash).too_deep);
}

}  // namespace
}  // namespace kelo::shell
