// What common commands do with their words: one table row per rule of the walk.
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/commands.hpp"
#include "platform/shell/syntax.hpp"

namespace kelo::shell {
namespace {

// The words of one simple command, read by the reader.
std::vector<ArgWord> words_of(const std::string& text) {
  Parse p = parse(text, Dialect::Bash);
  std::vector<ArgWord> out;
  if (p.program.pipelines.empty() || p.program.pipelines[0].commands.empty()) return out;
  for (const Word& w : p.program.pipelines[0].commands[0].words) {
    WordValue v = word_value(w, text);
    out.push_back({v.value, v.literal, w.pattern});
  }
  return out;
}

// "run1 | run2 …" then "code[bash,posix]=…", "arith=…", "var=…", "stdin", "xargs", "unknown".
std::string use_of(const std::string& text) {
  const std::vector<ArgWord> w = words_of(text);
  const CommandUse u = command_use(w);
  std::string out;
  for (std::size_t i = 0; i < u.runs.size(); ++i) {
    if (i) out += " | ";
    for (std::size_t j = 0; j < u.runs[i].words.size(); ++j) out += (j ? " " : "") + u.runs[i].words[j].value;
    if (u.runs[i].more_arguments) out += " …";
  }
  for (const auto& c : u.code) {
    out += std::string(" code") + (c.bash ? "b" : "") + (c.posix ? "p" : "") + "=" + c.text;
    if (c.words.empty()) out += "(made)";
  }
  for (const auto& a : u.arithmetic) out += " arith=" + w[a.word].value.substr(a.begin);
  for (std::size_t v : u.variables) out += " var=" + w[v].value;
  for (std::size_t v : u.opaque) out += " opaque=" + w[v].value;
  if (u.stdin_code) out += std::string(" stdin") + (u.stdin_bash ? "b" : "") + (u.stdin_posix ? "p" : "");
  if (u.runtime_arguments) out += " xargs";
  if (u.unknown) out += " unknown";
  return out;
}

TEST(CommandUse, WrappersRunTheRestOfTheirWords) {
  struct Row {
    std::string text, want;
  };
  const Row rows[] = {
      {"rm -rf /", "rm -rf /"},
      {"command -p rm x", "command -p rm x | rm x"},
      {"exec -a name rm x", "exec -a name rm x | rm x"},
      {"nice -n 5 rm x", "nice -n 5 rm x | rm x"},
      {"nohup rm x", "nohup rm x | rm x"},
      {"sudo -u root -n rm x", "sudo -u root -n rm x | rm x"},
      {"env -i -u B A=1 rm x", "env -i -u B A=1 rm x | rm x"},
      {"env A=1 -u B", "env A=1 -u B | -u B"},  // options end at the first assignment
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
  for (const Row& r : rows) EXPECT_EQ(use_of(r.text), r.want) << r.text;
}

TEST(CommandUse, CodeReadAgain) {
  struct Row {
    std::string text, want;
  };
  const Row rows[] = {
      {"bash -c 'rm x' arg0", "bash -c rm x arg0 codeb=rm x"},
      {"sh -ec 'rm x'", "sh -ec rm x codebp=rm x"},
      {"dash -o errexit -c 'rm x'", "dash -o errexit -c rm x codep=rm x"},
      {"bash --norc -lc 'rm x'", "bash --norc -lc rm x codeb=rm x"},
      {"bash script.sh", "bash script.sh"},
      {"bash", "bash stdinb"},
      {"sh -s a b", "sh -s a b stdinbp"},
      {"eval 'rm x' y", "eval rm x y codebp=rm x y"},
      {"trap 'rm x' EXIT", "trap rm x EXIT codebp=rm x"},
      {"trap -- 'rm x' INT TERM", "trap -- rm x INT TERM codebp=rm x"},
      {"trap - EXIT", "trap - EXIT"},
      {"trap INT", "trap INT"},
      {"timeout 5 bash -c 'rm x'", "timeout 5 bash -c rm x | bash -c rm x codeb=rm x"},
      {"xargs sh -c 'rm $1' _", "xargs sh -c rm $1 _ | sh -c rm $1 _ … codebp=rm $1 xargs"},
  };
  for (const Row& r : rows) EXPECT_EQ(use_of(r.text), r.want) << r.text;
}

TEST(CommandUse, ArithmeticAndVariableNames) {
  struct Row {
    std::string text, want;
  };
  const Row rows[] = {
      {"let 'a = b' c++", "let a = b c++ arith=a = b arith=c++"},
      {"declare -i x=1+2 y", "declare -i x=1+2 y arith=1+2"},
      {"local -ir x='a[1]'", "local -ir x=a[1] arith=a[1]"},
      {"typeset 'a[$(x)]=1' b", "typeset a[$(x)]=1 b var=a[$(x)]=1"},
      {"declare -A m 'm[k]=1'", "declare -A m m[k]=1"},
      {"declare -n r='a[1]'", "declare -n r=a[1] var=r=a[1]"},
      {"export x=1", "export x=1"},
      {"printf -v 'a[i]' %s x", "printf -v a[i] %s x var=a[i]"},
      {"printf -va x", "printf -va x var=-va"},
      {"printf %s x", "printf %s x"},
      {"read -r -p '> ' a 'b[1]'", "read -r -p >  a b[1] var=a var=b[1]"},
      {"read -a arr", "read -a arr var=arr"},
      {"unset -v a 'b[$(x)]'", "unset -v a b[$(x)] var=a var=b[$(x)]"},
      {"unset -f f", "unset -f f"},
      {"test -v 'a[1]'", "test -v a[1] var=a[1]"},
      {"[ -v x ]", "[ -v x ] var=x"},
  };
  for (const Row& r : rows) EXPECT_EQ(use_of(r.text), r.want) << r.text;
  // [[ … ]]: both operands of the arithmetic comparisons, and what -v names.
  const std::vector<ArgWord> cond = {{"a"}, {"-eq"}, {"b"}, {"&&"}, {"-v"}, {"c[1]"}, {"&&"}, {"d"}, {"=="}, {"e"}};
  const CondUse u = cond_use(cond);
  EXPECT_EQ(u.arithmetic, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(u.variables, (std::vector<std::size_t>{5}));
  EXPECT_EQ(command_name("/usr/bin/rm"), "rm");
  EXPECT_EQ(subscript_of("a[b[1]]").value_or("-"), "b[1]");
  EXPECT_FALSE(subscript_of("[x]"));
}

}  // namespace
}  // namespace kelo::shell
