// What common commands do with their words: one table row per rule of the walk.
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/commands.hpp"
#include "platform/shell/syntax.hpp"

namespace kelo::shell {
namespace {

// The words of one simple command, read by the reader.
std::vector<ArgWord> words_of(const std::string& text) {
  // Parses the whole text as Bash, but only the words of the first command in the first pipeline
  // are read; anything after a pipe or separator is ignored.
  Parse p = parse(text, Dialect::Bash);
  std::vector<ArgWord> out;
  // If the text parses to no pipeline or to an empty command, the result is an empty word list,
  // and command_use then sees a command with no words.
  if (p.program.pipelines.empty() || p.program.pipelines[0].commands.empty()) return out;
  for (const Word& w : p.program.pipelines[0].commands[0].words) {
    // word_value reads the word against the source text and strips its quotes, so the word 'rm x'
    // arrives as the single value rm x; literal and the parser's pattern flag go into the ArgWord
    // unchanged.
    WordValue v = word_value(w, text);
    // The pattern flag makes a glob word like /usr/bin/tou?h unreadable as a command name, which
    // the tables expect to report as unknown.
    out.push_back({v.value, v.literal, w.pattern});
  }
  return out;
}

// "run1 | run2 …" then "code[bash,posix]=…", "arith=…", "var=…", "stdin", "xargs", "unknown".
std::string use_of(const std::string& text) {
  // The words are kept because every index in the CommandUse (word, begin, name, the variables and
  // integers lists) points back into this vector.
  const std::vector<ArgWord> w = words_of(text);
  const CommandUse u = command_use(w);
  std::string out;
  // Runs print as their words joined by spaces and are separated by " | ". The first run is the
  // command itself and each later run is a command it goes on to start, so "nohup rm x" prints
  // "nohup rm x | rm x". With no runs, as for "$cmd x", the string starts straight with "
  // unknown".
  for (std::size_t i = 0; i < u.runs.size(); ++i) {
    if (i) out += " | ";
    for (std::size_t j = 0; j < u.runs[i].words.size(); ++j) out += (j ? " " : "") + u.runs[i].words[j].value;
    // more_arguments marks a run that receives further words at run time, as xargs does: "xargs rm
    // -f" prints the run "rm -f …".
    if (u.runs[i].more_arguments) out += " …";
  }
  for (const auto& c : u.code) {
    // The b and p letters say whether the code is read as Bash and/or as POSIX sh: "su -c 'rm x'
    // me" gives codebp=rm x, "watch -n 1 rm x" gives codep=rm x.
    out += std::string(" code") + (c.bash ? "b" : "") + (c.posix ? "p" : "") + "=" + c.text;
    // A code entry with no words of its own was cut out of a larger word, such as --command='rm
    // x'; the tables expect the same word to be listed again as opaque.
    if (c.words.empty()) out += "(made)";
  }
  // Arithmetic entries start part-way into a word: in "declare -i m=1" the entry begins after
  // "m=", so it prints arith=1.
  for (const auto& a : u.arithmetic) out += " arith=" + w[a.word].value.substr(a.begin);
  // variables holds whole-word indices of words used as variable names, e.g. the n in "read -r n".
  for (std::size_t v : u.variables) out += " var=" + w[v].value;
  for (std::size_t v : u.opaque) out += " opaque=" + w[v].value;
  // expanded marks text expanded a second time; like arith it may start inside the word.
  for (const auto& e : u.expanded) out += " expanded=" + w[e.word].value.substr(e.begin);
  for (const auto& a : u.assigned) {
    // name is an offset to the variable name inside the word, so "printf -va x" prints set=a from
    // the word -va. A value of npos means the command assigns the variable at run time, shown as
    // "(read)".
    out += " set=" + w[a.word].value.substr(a.name) + (a.value == std::string::npos ? "(read)" : "");
  }
  // integers lists words whose variables get the integer attribute, from declare -i and local -i
  // in the tables.
  for (std::size_t i : u.integers) out += " int=" + w[i].value;
  // stdin_code means the command reads code from standard input: bare bash gives stdinb, "sh -s a
  // b" gives stdinbp.
  if (u.stdin_code) out += std::string(" stdin") + (u.stdin_bash ? "b" : "") + (u.stdin_posix ? "p" : "");
  // fed_code marks a shell that may read code from outside its own words (a script, stdin or an
  // environment file), with the same b/p letters.
  if (u.fed_code) out += std::string(" fed") + (u.fed_bash ? "b" : "") + (u.fed_posix ? "p" : "");
  // changes_lookup is set when the command changes how later command names resolve, as hash -p and
  // alias do.
  if (u.changes_lookup) out += " lookup";
  // runtime_arguments is printed as xargs: the words of the run are finished only when the command
  // runs.
  if (u.runtime_arguments) out += " xargs";
  // unknown covers a command name that cannot be read and options that could match more than one
  // long option.
  if (u.unknown) out += " unknown";
  return out;
}

// Each row pairs a command line with the exact use_of string. Wrappers add one run for each level
// of wrapping, so a chain of six wrappers prints six runs.
TEST(CommandUse, WrappersRunTheRestOfTheirWords) {
  struct Row {
    std::string text, want;
  };
  // The find rows show each -exec or -execdir giving two runs, one with the literal {} and one
  // with the start path in its place.
  const Row rows[] = {
      {"rm -rf /", "rm -rf /"},
      {"command -p rm x", "command -p rm x | rm x"},
      {"exec -a name rm x", "exec -a name rm x | rm x"},
      {"nice -n 5 rm x", "nice -n 5 rm x | rm x"},
      {"nohup rm x", "nohup rm x | rm x"},
      {"sudo -u root -n rm x", "sudo -u root -n rm x | rm x"},
      {"env -i -u B A=1 rm x", "env -i -u B A=1 rm x | rm x set=A=1"},
      {"env A=1 -u B", "env A=1 -u B | -u B set=A=1"},  // options end at the first assignment
      {"env -S 'rm -f x' y", "env -S rm -f x y | rm -f x y opaque=rm -f x"},
      {"timeout 5 rm x", "timeout 5 rm x | rm x"},
      {"timeout -s KILL --kill-after=1 5s rm x", "timeout -s KILL --kill-after=1 5s rm x | rm x"},
      {"setsid -w rm x", "setsid -w rm x | rm x"},
      {"stdbuf -o0 -e L rm x", "stdbuf -o0 -e L rm x | rm x"},
      {"ionice -c 3 rm x", "ionice -c 3 rm x | rm x"},
      {"ionice -p 42", "ionice -p 42"},
      {"chrt -i 0 rm x", "chrt -i 0 rm x | rm x"},
      {"chrt -p 5 42", "chrt -p 5 42"},
      {"taskset -c 0,1 rm x", "taskset -c 0,1 rm x | rm x"},
      {"taskset -p 1 42", "taskset -p 1 42"},
      {"flock -w 5 lock rm x", "flock -w 5 lock rm x | rm x"},
      {"flock lock -c 'rm x'", "flock lock -c rm x codep=rm x"},
      {"unbuffer -p rm x", "unbuffer -p rm x | rm x"},
      {"doas -u root rm x", "doas -u root rm x | rm x"},
      {"command time -p rm x", "command time -p rm x | time -p rm x | rm x"},
      {"busybox rm x", "busybox rm x | rm x"},
      {"busybox --list", "busybox --list"},
      {"chroot / rm x", "chroot / rm x | rm x"},
      {"runuser -u me -- rm x", "runuser -u me -- rm x | rm x"},
      {"su -c 'rm x' me", "su -c rm x me codebp=rm x"},
      {"su --command='rm x' me", "su --command=rm x me codebp=rm x(made) opaque=--command=rm x"},
      {"flock --command='rm x' lock", "flock --command=rm x lock codep=rm x(made) opaque=--command=rm x"},
      {"watch -n 1 rm x", "watch -n 1 rm x codep=rm x"},
      {"watch -x rm x", "watch -x rm x | rm x"},
      {"xargs rm -f", "xargs rm -f | rm -f … xargs"},
      {"xargs -0 -n 1 -I{} rm {}", "xargs -0 -n 1 -I{} rm {} | rm {} … xargs"},
      {"xargs", "xargs xargs"},
      {"find . -name x -exec rm {} \\; -execdir cp y {} +", "find . -name x -exec rm {} ; -execdir cp y {} + | rm {} | rm . | cp y {} | cp y ."},
      {"find / -maxdepth 0 -ok rm -rf {} \\;", "find / -maxdepth 0 -ok rm -rf {} ; | rm -rf {} | rm -rf /"},
      {"command env nice timeout 1 sudo rm x", "command env nice timeout 1 sudo rm x | env nice timeout 1 sudo rm x | nice timeout 1 sudo rm x | timeout 1 sudo rm x | sudo rm x | rm x"},
      {"$cmd x", " unknown"},
      {"env $cmd x", "env $cmd x unknown"},
      {"/usr/bin/tou?h x", " unknown"},
  };
  // Streaming the row text names the failing row, because every row goes through the same
  // assertion.
  for (const Row& r : rows) EXPECT_EQ(use_of(r.text), r.want) << r.text;
}

// Options as each program reads them: combined short options, values attached or in the next
// word, long options abbreviated to any unambiguous prefix, and permuted operands where the
// program permutes them.
TEST(CommandUse, OptionsAsTheProgramsReadThem) {
  struct Row {
    std::string text, want;
  };
  // A long option prefix matching several options refuses the command (unknown), while a prefix
  // matching only one is read as that option.
  const Row rows[] = {
      {"env -iS'rm x'", "env -iSrm x | rm x opaque=-iSrm x"},
      {"env -vS 'rm x' y", "env -vS rm x y | rm x y opaque=rm x"},
      {"env --split-str='rm x'", "env --split-str=rm x | rm x opaque=--split-str=rm x"},
      {"env -S'-i -u A B=1 rm x'", "env -S-i -u A B=1 rm x | rm x opaque=-S-i -u A B=1 rm x"},
      {"env --u A rm x", "env --u A rm x | rm x"},
      {"env - A=1 rm x", "env - A=1 rm x | rm x set=A=1"},
      {"env --ignore-sig --s='rm x'", "env --ignore-sig --s=rm x | rm x opaque=--s=rm x"},
      {"env --i rm x", "env --i rm x unknown"},  // --ignore-environment or --ignore-signal
      {"nice --adj 5 rm x", "nice --adj 5 rm x | rm x"},
      {"nice -n5 rm x", "nice -n5 rm x | rm x"},
      {"timeout --sig KILL -k1 5 rm x", "timeout --sig KILL -k1 5 rm x | rm x"},
      {"stdbuf --out 0 rm x", "stdbuf --out 0 rm x | rm x"},
      {"runuser -lc 'rm x'", "runuser -lc rm x codebp=rm x"},
      {"runuser me -c 'rm x'", "runuser me -c rm x codebp=rm x"},
      {"su --comm 'rm x'", "su --comm rm x codebp=rm x"},
      {"su -c'rm x'", "su -crm x codebp=rm x(made) opaque=-crm x"},
      {"su root -- -c 'rm x'", "su root -- -c rm x | bash -c rm x codeb=rm x fedb"},
      {"su", "su fedbp"},
      {"runuser -u me rm -f x", "runuser -u me rm -f x | rm x"},  // runuser permutes: -f is its own
      {"script -qc 'rm x' /dev/null", "script -qc rm x /dev/null codebp=rm x"},
      {"script --comm 'rm x' /dev/null", "script --comm rm x /dev/null codebp=rm x"},
      {"script -q /dev/null -c 'rm x'", "script -q /dev/null -c rm x codebp=rm x"},
      {"script -q /dev/null", "script -q /dev/null fedbp"},
      {"ionice --cl 3 rm x", "ionice --cl 3 rm x unknown"},  // --class or --classdata: refused
      {"ionice --ig -c3 rm x", "ionice --ig -c3 rm x | rm x"},
      {"ionice --pi 42", "ionice --pi 42"},
      {"chrt --idle 0 rm x", "chrt --idle 0 rm x | rm x"},
      {"taskset --cpu 0 rm x", "taskset --cpu 0 rm x | rm x"},
      {"flock --time 5 lock rm x", "flock --time 5 lock rm x | rm x"},
      {"flock --n lock rm x", "flock --n lock rm x unknown"},  // --nonblocking or --no-fork: refused
      {"setpriv --n rm x", "setpriv --n rm x | rm x"},       // --no-new-privs, also named --nnp
      {"watch --int 1 'rm x'", "watch --int 1 rm x codep=rm x"},
      {"watch --ex rm x", "watch --ex rm x | rm x"},
      {"xargs --max-a 1 rm", "xargs --max-a 1 rm | rm … xargs"},
      {"sudo --us root rm x", "sudo --us root rm x | rm x"},
      {"sudo -s", "sudo -s fedbp"},
      {"chroot --userspec 0:0 /", "chroot --userspec 0:0 / fedbp"},
  };
  // Same row check as above.
  for (const Row& r : rows) EXPECT_EQ(use_of(r.text), r.want) << r.text;
}

TEST(CommandUse, MoreWrappers) {
  struct Row {
    std::string text, want;
  };
  // The prlimit row keeps "10" as the command because prlimit takes its limit value only attached
  // with "=", never from the next word.
  const Row rows[] = {
      {"choom -n 0 -- rm x", "choom -n 0 -- rm x | rm x"},
      {"choom rm x -n 0", "choom rm x -n 0 | rm x"},  // choom permutes
      {"choom -p 42 -n 0", "choom -p 42 -n 0"},
      {"fakeroot -u -- rm x", "fakeroot -u -- rm x | rm x"},
      {"fakeroot -l lib.so", "fakeroot -l lib.so fedbp"},
      {"/lib64/ld-linux-x86-64.so.2 --argv0 a /bin/rm x",
       "/lib64/ld-linux-x86-64.so.2 --argv0 a /bin/rm x | /bin/rm x"},
      {"ld.so --list /bin/rm", "ld.so --list /bin/rm | /bin/rm"},
      {"linux64 -R rm x", "linux64 -R rm x | rm x"},
      {"setarch x86_64 --addr-no rm x", "setarch x86_64 --addr-no rm x | rm x"},
      {"setarch x86_64", "setarch x86_64 fedbp"},
      {"setpriv --reuid 0 --nnp rm x", "setpriv --reuid 0 --nnp rm x | rm x"},
      {"setpriv -d", "setpriv -d"},
      {"sg root -c 'rm x'", "sg root -c rm x codep=rm x"},
      {"sg - root 'rm x'", "sg - root rm x codep=rm x"},
      {"logsave -a log rm x", "logsave -a log rm x | rm x"},
      {"logsave log -", "logsave log -"},
      {"prlimit --nofile=10 -n5 --cpu rm x", "prlimit --nofile=10 -n5 --cpu rm x | rm x"},
      {"prlimit --nofile 10 rm x", "prlimit --nofile 10 rm x | 10 rm x"},  // the value is attached or absent
      {"prlimit -p 42 --nofile=1", "prlimit -p 42 --nofile=1"},
      {"start-stop-daemon --start --exec /bin/rm -- x", "start-stop-daemon --start --exec /bin/rm -- x | /bin/rm x"},
      {"start-stop-daemon -S -a /bin/rm -x /bin/true -- x",
       "start-stop-daemon -S -a /bin/rm -x /bin/true -- x | /bin/rm x"},
      {"start-stop-daemon --stop --exec /bin/rm", "start-stop-daemon --stop --exec /bin/rm"},
      {"start-stop-daemon --sta --exec /bin/rm", "start-stop-daemon --sta --exec /bin/rm unknown"},  // ambiguous
      {"unshare --fork -R / --mount-proc rm x", "unshare --fork -R / --mount-proc rm x | rm x"},
      {"unshare -m", "unshare -m fedbp"},
      {"nsenter -t 1 -m -u --wd=/ rm x", "nsenter -t 1 -m -u --wd=/ rm x | rm x"},
      {"BASH_ENV=x env ENV=/dev/stdin sh -c :",
       "env ENV=/dev/stdin sh -c : | sh -c : codebp=: set=ENV=/dev/stdin stdinbp fedbp"},
  };
  // Same row check as above.
  for (const Row& r : rows) EXPECT_EQ(use_of(r.text), r.want) << r.text;
}

// Builtins that run a word as code, expand it again, set a variable or change what later words run.
TEST(CommandUse, BuiltinsThatRunWords) {
  struct Row {
    std::string text, want;
  };
  // compgen's -X pattern is not listed as expanded while -W's word list is, so "-X '$(rm x)' -W a"
  // prints only expanded=a.
  const Row rows[] = {
      {"compgen -C 'rm x' w", "compgen -C rm x w codeb=rm x"},
      {"compgen -aC'rm x' w", "compgen -aCrm x w codeb=rm x(made) opaque=-aCrm x"},
      {"complete -C 'rm x' w", "complete -C rm x w codeb=rm x"},
      {"compgen -W '$(rm x) y' w", "compgen -W $(rm x) y w expanded=$(rm x) y"},
      {"compgen -X '$(rm x)' -W a w", "compgen -X $(rm x) -W a w expanded=a"},
      {"mapfile -tC 'rm x' -c1 a", "mapfile -tC rm x -c1 a codeb=rm x set=a(read)"},
      {"readarray -C 'rm x' a", "readarray -C rm x a codeb=rm x set=a(read)"},
      {"hash -p /bin/rm ls", "hash -p /bin/rm ls lookup"},
      {"hash -r", "hash -r"},
      {"alias ls='rm x' ll", "alias ls=rm x ll codeb=rm x(made) opaque=ls=rm x lookup"},
      {"alias", "alias"},
      {"declare -i n m=1", "declare -i n m=1 arith=1 set=m=1 int=n int=m=1"},
      {"export PS4='$(rm x)'", "export PS4=$(rm x) set=PS4=$(rm x)"},
      {"read -r n", "read -r n var=n set=n(read)"},
      {"printf -v n %s x", "printf -v n %s x var=n set=n(read)"},
      {"bash /dev/stdin", "bash /dev/stdin stdinb fedb"},
      {"bash <(x)", "bash <(x) fedb unknown"},
      {"sh -c : 3<&0", "sh -c : codebp=: fedbp"},
  };
  // Same row check as above.
  for (const Row& r : rows) EXPECT_EQ(use_of(r.text), r.want) << r.text;
}

TEST(CommandUse, CodeReadAgain) {
  struct Row {
    std::string text, want;
  };
  // The shell named picks the letters: bash is only b, dash only p, sh both. Every shell run is
  // also marked fed, even with -c.
  const Row rows[] = {
      {"bash -c 'rm x' arg0", "bash -c rm x arg0 codeb=rm x fedb"},
      {"sh -ec 'rm x'", "sh -ec rm x codebp=rm x fedbp"},
      {"dash -o errexit -c 'rm x'", "dash -o errexit -c rm x codep=rm x fedp"},
      {"bash --norc -lc 'rm x'", "bash --norc -lc rm x codeb=rm x fedb"},
      {"bash script.sh", "bash script.sh fedb"},
      {"bash", "bash stdinb fedb"},
      {"sh -s a b", "sh -s a b stdinbp fedbp"},
      {"eval 'rm x' y", "eval rm x y codebp=rm x y"},
      {"trap 'rm x' EXIT", "trap rm x EXIT codebp=rm x"},
      {"trap -- 'rm x' INT TERM", "trap -- rm x INT TERM codebp=rm x"},
      {"trap - EXIT", "trap - EXIT"},
      {"trap INT", "trap INT"},
      {"timeout 5 bash -c 'rm x'", "timeout 5 bash -c rm x | bash -c rm x codeb=rm x fedb"},
      {"xargs sh -c 'rm $1' _", "xargs sh -c rm $1 _ | sh -c rm $1 _ … codebp=rm $1 fedbp xargs"},
  };
  // Same row check as above.
  for (const Row& r : rows) EXPECT_EQ(use_of(r.text), r.want) << r.text;
}

TEST(CommandUse, ArithmeticAndVariableNames) {
  struct Row {
    std::string text, want;
  };
  // Subscripted names such as a[$(x)] are listed whole as var or set; arithmetic and integer
  // attributes come only from declare -i, local -i and let.
  const Row rows[] = {
      {"let 'a = b' c++", "let a = b c++ arith=a = b arith=c++"},
      {"declare -i x=1+2 y", "declare -i x=1+2 y arith=1+2 set=x=1+2 int=x=1+2 int=y"},
      {"local -ir x='a[1]'", "local -ir x=a[1] arith=a[1] set=x=a[1] int=x=a[1]"},
      {"typeset 'a[$(x)]=1' b", "typeset a[$(x)]=1 b var=a[$(x)]=1 set=a[$(x)]=1"},
      {"declare -A m 'm[k]=1'", "declare -A m m[k]=1 set=m[k]=1"},
      {"declare -n r='a[1]'", "declare -n r=a[1] var=r=a[1] set=r=a[1]"},
      {"export x=1", "export x=1 set=x=1"},
      {"printf -v 'a[i]' %s x", "printf -v a[i] %s x var=a[i] set=a[i](read)"},
      {"printf -va x", "printf -va x var=-va set=a(read)"},
      {"printf %s x", "printf %s x"},
      {"read -r -p '> ' a 'b[1]'", "read -r -p >  a b[1] var=a var=b[1] set=a(read) set=b[1](read)"},
      {"read -a arr", "read -a arr var=arr set=arr(read)"},
      {"unset -v a 'b[$(x)]'", "unset -v a b[$(x)] var=a var=b[$(x)]"},
      {"unset -f f", "unset -f f"},
      {"test -v 'a[1]'", "test -v a[1] var=a[1]"},
      {"[ -v x ]", "[ -v x ] var=x"},
  };
  // Same row check as above.
  for (const Row& r : rows) EXPECT_EQ(use_of(r.text), r.want) << r.text;
  // [[ … ]]: both operands of the arithmetic comparisons, and what -v names.
  const std::vector<ArgWord> cond = {{"a"}, {"-eq"}, {"b"}, {"&&"}, {"-v"}, {"c[1]"}, {"&&"}, {"d"}, {"=="}, {"e"}};
  // cond_use reads hand-built [[ ]] words: both operands of -eq (indices 0 and 2) are arithmetic,
  // the operand of -v (index 5) is a variable name, and the == operands at 7 and 9 are neither.
  const CondUse u = cond_use(cond);
  EXPECT_EQ(u.arithmetic, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(u.variables, (std::vector<std::size_t>{5}));
  // command_name keeps only the part after the last slash, so the path and the bare name give the
  // same command.
  EXPECT_EQ(command_name("/usr/bin/rm"), "rm");
  // subscript_of returns the text between the first "[" and its matching last "]", so a nested
  // subscript stays whole.
  EXPECT_EQ(subscript_of("a[b[1]]").value_or("-"), "b[1]");
  // A word that starts with "[" has no name before its subscript, and subscript_of gives nothing.
  EXPECT_FALSE(subscript_of("[x]"));
}

}  // namespace
}  // namespace kelo::shell
