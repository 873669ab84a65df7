// The catalog of programs: each entry's option grammar and roles on a few command lines (which
// words are options and their values, which are operands, which command it runs, what it
// writes and reads), and the option reader every walker uses.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/shell/catalog.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/syntax.hpp"

namespace kelo::shell {
namespace {

// The words of one simple command, read by the reader.
std::vector<ArgWord> words_of(const std::string& text) {
  // Only the first command of the first pipeline is read, in the POSIX dialect. describe and the
  // coverage test index word 0 of the result, so each row's text must contain a command.
  Parse p = parse(text, Dialect::Posix);
  std::vector<ArgWord> out;
  if (p.program.pipelines.empty() || p.program.pipelines[0].commands.empty()) return out;
  for (const Word& w : p.program.pipelines[0].commands[0].words) {
    // Gives the word without its quotes, as the expectations show: 'rm x' becomes rm x.
    WordValue v = word_value(w, text);
    // A word with a tilde is marked not literal even when its text is fixed, since the shell
    // expands ~me before the program sees it.
    out.push_back({v.value, v.literal && !w.tilde, w.pattern});
  }
  return out;
}

std::string joined(const std::vector<ArgWord>& w, std::size_t from, std::size_t to) {
  std::string out;
  // Joins the values of words from up to to - 1 with single spaces, stopping at the end of w if to
  // runs past it.
  for (std::size_t i = from; i < to && i < w.size(); ++i) out += (i > from ? " " : "") + w[i].value;
  return out;
}

// The options as the entry's grammar reads them from the first word on (a program whose
// function reads them from elsewhere, setarch ARCH or perf COMMAND, shows none).
std::string options_of(const std::vector<ArgWord>& w, const CatalogEntry& p) {
  // Two kinds of entry show no options part: those with neither short nor long options, and those
  // that both run and wrap a command, whose wrap function reads the options itself. The rows for
  // the second kind begin at runs:.
  if ((p.options.shorts.empty() && p.options.longs.empty()) || (p.runs && p.wraps)) return {};
  // Starts at word 1, after the program name, and passes no Reading, unlike read_of below.
  const OptionsRead o = read_options(w, 1, p.options);
  std::string out = "options:";
  // A flag prints its name alone and a valued option prints name=value under its long name, so
  // nice -n 5 gives adjustment=5.
  for (const auto& opt : o.options) out += " " + opt.name + (opt.value ? "=" + *opt.value : "");
  out += "; operands:";
  // operands holds indices into w, printed here by their values.
  for (std::size_t k : o.operands) out += " " + w[k].value;
  return out;
}

std::string paths_of(const Paths& paths, const std::vector<ArgWord>& w, std::string_view label) {
  std::string out;
  for (const PathUse& u : paths.uses) {
    out += " " + (u.word < w.size() ? w[u.word].value : u.path);
    if (u.kind == PathUse::Kind::Name) out += "(name)";
    if (u.tree) out += "(tree)";
    if (u.link) out += "(link)";
    if (u.project) out += "(project)";
    if (u.held) out += "(held)";
    if (u.staged) out += "(staged)";
    if (u.walled) out += "(walled)";
  }
  if (paths.unknown) out += " (unknown)";
  return out.empty() ? out : "; " + std::string(label) + ":" + out;
}

// What the catalog makes of one command line, as its walkers read it.
std::string describe(const std::string& text) {
  const std::vector<ArgWord> w = words_of(text);
  // Lines whose program has no catalog entry stop here.
  const CatalogEntry* p = find_program(command_name(w[0].value));
  if (!p) return "not in the catalog";
  std::string out = options_of(w, *p);
  // command_use gathers what the line would start: the wrapped command, code strings, scripts,
  // definitions and flags. Only runs[1] is shown as the command run.
  const CommandUse use = command_use(w);
  // own marks where this program's own words end. When the wrapped command starts at a real word
  // index, the words from there on belong to it, so reads and tree reads stop before them.
  // kSynthesized marks a run not taken from a word position, and then every word counts as the
  // program's own.
  const std::size_t own = use.runs.size() > 1 && use.runs[1].first != kSynthesized ? use.runs[1].first : w.size();
  // The wrapped command prints whole with its arguments, so nohup rm x shows runs: rm x.
  if (use.runs.size() > 1) out += "; runs: " + joined(use.runs[1].words, 0, use.runs[1].words.size());
  // One part per code string, such as the -c text of a shell or the command given to trap.
  for (const auto& c : use.code) out += "; code: " + c.text;
  for (const auto& s : use.scripts) {
    // Each script shows whether it is sourced, any reason it can't be read, and the descriptor it
    // reads when its path names one: /dev/stdin gives descriptor 0 and /proc/self/fd/3 gives
    // descriptor 3.
    out += "; script: " + s.path + (s.sourced ? " (sourced)" : "") + (s.unreadable.empty() ? "" : " (" + s.unreadable + ")") +
           (s.descriptor >= 0 ? " (descriptor " + std::to_string(s.descriptor) + ")" : "");
  }
  // The place prints only when the run happens elsewhere. An empty directory shows '.', an empty
  // root shows '/', and either one shows '?' when unknown, so nsenter --wdns=/w gives in: ? under
  // /.
  if (use.runs.size() > 1 && use.runs[1].place.elsewhere()) {
    const Place& at = use.runs[1].place;
    out += "; in: " +
           (at.directory_unknown   ? std::string("?")
            : at.directory.empty() ? "."
                                   : at.directory) +
           " under " +
           (at.root_unknown   ? std::string("?")
            : at.root.empty() ? "/"
                              : at.root);
  }
  // Writes are found from the whole line, while the reads and tree reads below take own as their
  // end.
  out += paths_of(program_writes(w), w, "writes");
  // Holds one role per word of w, of which only words 1 through own - 1 are listed.
  const std::vector<WordRole> roles = program_word_roles(w, own);
  std::string reads;
  for (std::size_t k = 1; k < own; ++k) {
    // Name words are left out. Skip, Held and Walled add their tag, and a word with any other role
    // prints bare, so cat a b gives reads: a b.
    if (roles[k] == WordRole::Name) continue;
    reads += " " + w[k].value +
             (roles[k] == WordRole::Skip     ? "(skip)"
              : roles[k] == WordRole::Held   ? "(held)"
              : roles[k] == WordRole::Walled ? "(walled)"
                                             : "");
  }
  if (!reads.empty()) out += "; reads:" + reads;
  out += paths_of(program_tree_reads(w, own), w, "trees");
  if (operands_are_data(*p)) out += "; data operands";
  // Only entries with an operands function reach this part, and it prints its label even when no
  // word is a program, which is why most git rows end with programs:.
  if (p->operands) {
    const OperandUse o = program_operands(w);
    std::string programs;
    // Word 0 is the program itself and is never listed.
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (o.program[k]) programs += " " + w[k].value;
    }
    out += "; programs:" + programs;
    // Lists code the operands run, such as a git -c core.pager value or a rebase -x command.
    for (const auto& c : o.code) out += "; runs code: " + c;
    if (o.unreadable) out += "; unreadable";
  }
  // Reading commands from standard input and being fed are separate marks: sh -s shows both, bash
  // -c shows only fed.
  if (use.stdin_code) out += "; reads its commands";
  if (use.fed_code) out += "; fed";
  if (use.unreadable) out += "; unreadable";
  if (use.prints_environment) out += "; prints the environment";
  // printed holds word indices and each gets its own part, so printenv -0 HOME PATH prints two.
  for (std::size_t k : use.printed) out += "; prints " + w[k].value;
  // kinds is indexed by the enum value, so its order must follow CommandUse::Definition::Kind. The
  // static_assert fails to compile if LoadedBuiltin moves from 4.
  for (const auto& d : use.defines) {
    using Kind = CommandUse::Definition::Kind;
    const char* kinds[] = {"exports", "exports the function", "exports all", "disables", "loads builtins from"};
    out += std::string("; ") + kinds[static_cast<int>(d.kind)] + " " + w[d.word].value;
    static_assert(static_cast<int>(Kind::LoadedBuiltin) == 4);
  }
  // The trailing marks come in a fixed order, the same order the expected strings use.
  if (use.matches_dotfiles) out += "; globs match dotfiles";
  if (use.runtime_arguments) out += "; arguments at run time";
  if (use.changes_lookup) out += "; changes lookup";
  if (use.unknown) out += "; unknown";
  // Shows the directory a cd-like builtin goes to, or '?' when it can't be known, as with no
  // operand, $HOME or pushd +1.
  if (p->directory_target) out += "; goes to " + p->directory_target(w).value_or("?");
  // The answer picks one of two texts, run from the venv or install into it, as for pip through
  // .venv/bin/python.
  if (p->venv_program) out += p->venv_program(w, own) ? "; runs from the venv" : "; installs into the venv";
  if (p->sources) out += "; sources";
  if (p->runs_unseen) out += "; runs unseen";
  if (out.empty()) return "nothing";
  // Every part except the options part starts with "; ", so a line without an options part drops
  // that separator once at the front. A line with nothing to report prints the word "nothing".
  return out.starts_with("; ") ? out.substr(2) : out;
}

// A command line and the complete text describe must return for it.
struct Row {
  std::string text, want;
};

// Built once, on the first call, and shared by the per-row test and the coverage test below.
const std::vector<Row>& rows() {
  // Each row pairs a command line with describe's complete output. Parts appear in the order
  // describe builds them: options and operands first, then the command run, code, scripts, place,
  // writes, reads, trees and the trailing marks. A part with nothing to say is absent. Quoted
  // words show without their quotes, and paths built by the walkers, such as dst/a for cp -t dst a
  // or a.gz for gzip -k a, appear next to the words they came from.
  static const std::vector<Row> table = {
      // Wrappers: their options, the operands they skip, the command they run and where.
      {"command -p rm x", "runs: rm x"},
      {"builtin cd src", "runs: cd src"},
      {"nohup rm x", "runs: rm x"},
      {"unbuffer -p rm x", "runs: rm x"},
      {"catchsegv rm x", "runs: rm x"},
      {"eatmydata rm x", "runs: rm x"},
      {"nocache rm x", "runs: rm x"},
      {"exec -a name rm x", "options: a=name; operands: rm x; runs: rm x"},
      {"setsid -w rm x", "options: wait; operands: rm x; runs: rm x"},
      {"nice -n 5 rm x", "options: adjustment=5; operands: rm x; runs: rm x"},
      {"nice --adj 5 rm x", "options: adjustment=5; operands: rm x; runs: rm x"},
      {"time -p -o log rm x", "options: portability output=log; operands: rm x; runs: rm x; writes: log"},
      {"time -ao log rm x", "options: append output=log; operands: rm x; runs: rm x; writes: log"},
      {"sudo -u root -D /tmp --chroot=/r rm x",
       "options: user=root chdir=/tmp chroot=/r; operands: rm x; runs: rm x; in: /r/tmp under /r"},
      {"sudo -i", "options: login; operands:; fed"},
      {"sudo -D ~me A=1 rm x", "options: chdir=~me; operands: A=1 rm x; runs: rm x; in: ? under /"},
      {"sudo -e a b", "options: edit; operands: a b; runs: a b; writes: a b"},
      {"sudoedit -u me a", "options: user=me; operands: a; writes: a"},
      {"doas -u root rm x", "options: u=root; operands: rm x; runs: rm x"},
      {"doas -s", "options: s; operands:; fed"},
      {"timeout -s KILL --kill-after=1 5s rm x", "options: signal=KILL kill-after=1; operands: 5s rm x; runs: rm x"},
      {"stdbuf -o0 -e L rm x", "options: output=0 error=L; operands: rm x; runs: rm x"},
      {"choom rm x -n 0", "options: adjust=0; operands: rm x; runs: rm x"},
      {"choom -p 42 -n 0", "options: pid=42 adjust=0; operands:"},
      {"fakeroot -u -- rm x", "options: unknown-is-real; operands: rm x; runs: rm x"},
      {"fakeroot -l lib.so", "options: lib=lib.so; operands:; fed; unreadable"},
      {"/lib64/ld-linux-x86-64.so.2 --argv0 a /bin/rm x", "runs: /bin/rm x"},
      {"ld.so --preload lib.so /bin/rm x", "runs: /bin/rm x; unreadable"},
      {"setarch x86_64 --addr-no rm x", "runs: rm x"},
      {"linux32 -R rm x", "runs: rm x"},
      {"setarch x86_64 --list", "nothing"},
      {"setpriv --reuid 0 --nnp rm x", "options: reuid=0 nnp; operands: rm x; runs: rm x"},
      {"setpriv -d", "options: dump; operands:"},
      {"unshare -R /r -w w rm x", "options: root=/r wd=w; operands: rm x; runs: rm x; in: /r/w under /r"},
      {"unshare -m", "options: mount; operands:; fed"},
      {"nsenter -t 1 -m --wd=w -r/r rm x",
       "options: target=1 mount wd=w root=/r; operands: rm x; runs: rm x; in: w under /r"},
      {"nsenter --wdns=/w rm x", "options: wdns=/w; operands: rm x; runs: rm x; in: ? under /"},
      {"sg - root 'rm x'", "code: rm x"},
      {"logsave -a log rm x", "options: a; operands: log rm x; runs: rm x; writes: log"},
      {"logsave log -", "options:; operands: log -; writes: log"},
      {"prlimit --nofile=10 -n5 --cpu rm x", "options: nofile=10 nofile=5 cpu; operands: rm x; runs: rm x"},
      {"prlimit -p 42 --nofile=1", "options: pid=42 nofile=1; operands:"},
      {"start-stop-daemon --start --chroot /r --exec /bin/rm -- x",
       "options: start chroot=/r exec=/bin/rm; operands: x; runs: /bin/rm x; in: /r under /r"},
      {"start-stop-daemon --stop --exec /bin/rm", "options: stop exec=/bin/rm; operands:"},
      {"ionice -c 3 rm x", "options: class=3; operands: rm x; runs: rm x"},
      {"ionice -p 42", "options: pid=42; operands:"},
      {"chrt -i 0 rm x", "options: idle; operands: 0 rm x; runs: rm x"},
      {"chrt -f rm x", "options: fifo; operands: rm x; runs: rm x"},
      {"taskset -c 0,1 rm x", "options: cpu-list; operands: 0,1 rm x; runs: rm x"},
      {"flock -w 5 lock rm x", "options: timeout=5; operands: lock rm x; runs: rm x; writes: lock"},
      {"flock lock -c 'rm x'", "options:; operands: lock -c rm x; code: rm x; writes: lock"},
      {"flock -n 9", "options: nonblocking; operands: 9"},
      {"watch -n 1 'rm x'", "options: interval=1; operands: rm x; code: rm x"},
      {"watch -x rm x", "options: exec; operands: rm x; runs: rm x"},
      {"parallel -j 2 rm ::: x y", "options: jobs=2; operands: rm ::: x y; code: rm x; code: rm y"},
      {"parallel -k -- 'rm x' ls", "options: keep-order; operands: rm x ls; code: rm x; code: ls"},
      {"parallel rm", "options:; operands: rm; runs: rm; code: rm; arguments at run time"},
      {"busybox rm x", "runs: rm x"},
      {"chroot --skip-chdir /r rm x", "options: skip-chdir; operands: /r rm x; runs: rm x; in: . under /r"},
      {"chroot /r", "options:; operands: /r; fed"},
      {"su - me -c 'rm x'", "options: command=rm x; operands: - me; code: rm x"},
      {"su me rm x", "options:; operands: me rm x; runs: bash rm x; script: rm; fed"},
      {"su -s /bin/sh -c 'rm x'", "options: shell=/bin/sh command=rm x; operands:; code: rm x"},
      {"su -s ./sh.py -c 'rm x'", "options: shell=./sh.py command=rm x; operands:; code: rm x; unreadable"},
      {"runuser -u me -- rm x", "options: user=me; operands: rm x; runs: rm x"},
      {"script -qc 'rm x' /dev/null", "options: quiet command=rm x; operands: /dev/null; code: rm x"},
      {"script -q /dev/null", "options: quiet; operands: /dev/null; fed"},
      {"xargs -0 -n 1 rm -f", "options: null max-args=1; operands: rm -f; runs: rm -f; arguments at run time"},
      {"find . -name x -exec rm {} \\;", "runs: rm {}"},
      {"find -D tree / -delete", "writes: /(tree)"},
      {"find src -fprint list", "writes: list"},
      {"env -i -C src A=1 rm x",
       "options: ignore-environment chdir=src; operands: A=1 rm x; runs: rm x; in: src under /"},
      {"env -S 'rm -f x' y", "options: split-string=rm -f x; operands: y; runs: rm -f x y"},
      {"env BASH_ENV=rc bash -c x", "options:; operands: BASH_ENV=rc bash -c x; runs: bash -c x; code: x; script: rc; fed"},
      {"env", "options:; operands:; prints the environment"},
      // Tracers, debuggers and sandboxes: the command, and the files or code their options name.
      {"strace -f -e trace=open -o trace.txt rm x",
       "options: follow-forks trace=trace=open output=trace.txt; operands: rm x; runs: rm x; writes: trace.txt"},
      {"strace -o '|sh' rm x", "options: output=|sh; operands: rm x; runs: rm x; code: sh"},
      {"ltrace -o out -n 2 rm x", "options: output=out indent=2; operands: rm x; runs: rm x; writes: out"},
      {"perf record -o perf.out rm x", "runs: rm x; writes: perf.out"},
      {"perf stat --pre 'rm x' true", "runs: true; code: rm x"},
      {"perf record rm x", "runs: rm x; writes: perf.data perf.data.old"},
      {"valgrind --tool=callgrind --log-file=log rm x", "runs: rm x; writes: log callgrind.out.%p"},
      {"valgrind --db-command=x rm y", "runs: rm y; unreadable"},
      {"gdb -batch -ex run --args rm x", "runs: rm x"},
      {"gdb -x script rm", "unreadable"},
      {"ssh-agent -s rm x", "options: s; operands: rm x; runs: rm x"},
      {"ssh-agent -k", "options: k; operands:"},
      {"dbus-run-session -- rm x", "options:; operands: rm x; runs: rm x"},
      {"dbus-launch --dbus-daemon=x rm x", "options: dbus-daemon=x; operands: rm x; runs: rm x; unreadable"},
      {"xvfb-run -a -s '-screen 0' rm x", "options: auto-servernum server-args=-screen 0; operands: rm x; runs: rm x"},
      {"faketime -f '+1d' rm x", "options: f; operands: +1d rm x; runs: rm x"},
      {"faketime --date-prog x '+1d' rm y", "options: date-prog=x; operands: +1d rm y; runs: rm y; unreadable"},
      {"firejail --noprofile rm x", "runs: rm x"},
      {"firejail --shell=/bin/sh", "fed; unreadable"},
      {"bwrap --ro-bind / / --dev /dev rm x", "runs: rm x"},
      {"bwrap --chdir /tmp rm x", "runs: rm x; unreadable"},
      {"systemd-run --same-dir --wait rm x", "options: same-dir wait; operands: rm x; runs: rm x"},
      {"systemd-run --scope rm x", "options: scope; operands: rm x; runs: rm x; unreadable"},
      {"systemd-inhibit --what=idle rm x", "options: what=idle; operands: rm x; runs: rm x"},
      {"systemd-cat -t tag rm x", "options: identifier=tag; operands: rm x; runs: rm x"},
      {"torsocks -i rm x", "options: isolate; operands: rm x; runs: rm x"},
      {"torsocks --shell", "options: shell; operands:; fed"},
      {"proxychains -q rm x", "options: q; operands: rm x; runs: rm x"},
      {"proxychains4 -f conf rm x", "options: f=conf; operands: rm x; runs: rm x"},
      {"numactl --membind=0 rm x", "options: membind=0; operands: rm x; runs: rm x"},
      {"numactl --show", "options: show; operands:"},
      {"pkexec --keep-cwd rm x", "options: keep-cwd; operands: rm x; runs: rm x"},
      {"pkexec rm x", "options:; operands: rm x; runs: rm x; unreadable"},
      {"chronic -v rm x", "options: v; operands: rm x; runs: rm x"},
      {"ifne -n rm x", "options: n; operands: rm x; runs: rm x"},
      {"lckdo -w lock rm x", "options: w; operands: lock rm x; runs: rm x; writes: lock"},
      {"cgexec -g cpu:grp rm x", "options: g=cpu:grp; operands: rm x; runs: rm x"},
      {"ccache cc -c x.c", "runs: cc -c x.c"},
      {"distcc cc -c x.c", "runs: cc -c x.c"},
      // Editors: ex commands run shell commands; keys come from standard input.
      {"vim -es -c '!rm x' '+w !rm y' +5 +/pat -- +!z",
       "options: e s c=!rm x; operands: +w !rm y +5 +/pat +!z; code: rm x; code: rm y; script: /dev/stdin (it holds "
       "the editor's commands) (descriptor 0); reads its commands"},
      {"nvim --cmd 'r !rm x' -l s.lua f",
       "options: cmd=r !rm x l=s.lua; operands: f; code: rm x; script: /dev/stdin (it holds the editor's commands) "
       "(descriptor 0); reads its commands; unreadable"},
      {"vim - -w keys.log", "options: w=keys.log; operands: -; writes: keys.log"},
      {"less -o log +G x",
       "options: log-file=log; operands: +G x; writes: log; reads: -o(walled) log(walled) +G(walled) x(walled); data "
       "operands"},
      {"less '+!rm x' x", "options:; operands: +!rm x x; reads: +!rm x(walled) x(walled); data operands; unreadable"},
      // tmux: the commands that start a shell command or type keys into a pane.
      {"tmux -S sock new-window -c out 'rm x' \\; kill-server",
       "options: S=sock; operands: new-window -c out rm x ; kill-server; code: rm x"},
      {"tmux split-window -d rm x", "options:; operands: split-window -d rm x; runs: rm x; in: ? under /"},
      {"tmux send-keys -t 0 'rm x' Enter",
       "options:; operands: send-keys -t 0 rm x Enter; code: rm x; code: Enter; unreadable"},
      {"tmux ls", "options:; operands: ls"},
      // The shells and bash's builtins: code, variables, the shell's directory.
      {"bash -c 'rm x' arg0", "code: rm x; fed"},
      {"sh -s a b", "script: /dev/stdin (descriptor 0); reads its commands; fed"},
      {"dash script.sh", "script: script.sh; fed"},
      {"bash -x -o errexit -- out/s.sh a", "script: out/s.sh; fed"},
      {"zsh /dev/stdin", "script: /dev/stdin (descriptor 0); reads its commands; fed"},
      {"bash --rcfile rc -i", "script: rc; script: /dev/stdin (descriptor 0); reads its commands; fed"},
      {"compgen -C 'rm x' -W '$(y)' w", "options: C=rm x W=$(y); operands: w; code: rm x"},
      {"complete -C 'rm x' w", "options: C=rm x; operands: w; code: rm x"},
      {"mapfile -tC 'rm x' -c1 a", "options: t C=rm x c=1; operands: a; code: rm x"},
      {"readarray a", "options:; operands: a"},
      {"hash -p /bin/rm ls", "options: p=/bin/rm; operands: ls; changes lookup"},
      {"alias ls='rm x'", "options:; operands: ls=rm x; code: rm x; changes lookup"},
      {"eval 'rm x' y", "code: rm x y; runs unseen"},
      {"trap 'rm x' EXIT", "code: rm x"},
      {"let 'a = b' c++", "runs unseen"},
      {"declare -i n m=1", "reads: -i n m=1; data operands"},
      {"export -p", "reads: -p; data operands; prints the environment"},
      // What later programs obey: variables and functions handed to them, allexport.
      {"export A B=1", "reads: A B=1; data operands; exports A; exports B=1"},
      {"export -n A", "reads: -n A; data operands"},
      {"declare -gx A=1", "reads: -gx A=1; data operands; exports A=1"},
      {"typeset +x A", "reads: +x A; data operands"},
      {"local -x A", "reads: -x A; data operands; exports A"},
      {"declare -fx f", "reads: -fx f; data operands; exports the function f"},
      {"export -f f", "reads: -f f; data operands; exports the function f"},
      {"printenv HOME", "reads: HOME; data operands; prints HOME"},
      {"printenv -0 HOME PATH", "reads: -0 HOME PATH; data operands; prints HOME; prints PATH"},
      {"printenv", "data operands; prints the environment"},
      {"printenv -x HOME", "reads: -x HOME; data operands; prints the environment"},
      {"enable -n builtin cd", "options: n; operands: builtin cd; reads: -n(skip) builtin(skip) cd(skip); data operands; disables builtin; "
       "disables cd"},
      {"enable -f ./b.so b", "options: f=./b.so; operands: b; reads: -f(skip) ./b.so(skip) b(skip); data operands; loads builtins "
       "from ./b.so"},
      {"enable -a", "options: a; operands:; reads: -a(skip); data operands"},
      {"shopt -s extglob dotglob", "options: s; operands: extglob dotglob; reads: -s(skip) extglob(skip) dotglob(skip); data operands; "
       "globs match dotfiles"},
      {"shopt -u dotglob", "options: u; operands: dotglob; reads: -u(skip) dotglob(skip); data operands"},
      {"ps axe", "prints the environment"},
      {"ps -e", "nothing"},
      {"set", "data operands; prints the environment"},
      {"set -e", "reads: -e; data operands"},
      {"set -ea", "reads: -ea; data operands; exports all -ea"},
      {"set -o allexport", "reads: -o allexport; data operands; exports all allexport"},
      {"set -o pipefail -- -a", "reads: -o pipefail -- -a; data operands"},
      {"printf -v n %s x", "reads: -v n %s x; data operands"},
      {"read -r n", "reads: -r n; data operands"},
      {"unset -v a", "reads: -v a; data operands"},
      {"test -v x", "reads: -v(skip) x(skip); data operands"},
      {"[ -f x ]", "reads: -f(skip) x(skip) ](skip); data operands"},
      {"source .venv/bin/activate", "sources"},
      {"source .venv/bin/activate x", "unreadable; sources"},
      {". ./script.sh", "script: ./script.sh (sourced); sources"},
      {"source -- env.sh a", "script: env.sh (sourced) (the shell looks for it in PATH); sources"},
      // The command's own descriptors hold what it gives them; a shell reads them as it reads its input.
      {". /dev/stdin", "script: /dev/stdin (sourced) (descriptor 0); reads its commands; fed; sources"},
      {"source /proc/self/fd/3", "script: /proc/self/fd/3 (sourced) (descriptor 3); fed; sources"},
      {". /dev/null", "sources"},
      {". /proc/self/cwd/s.sh", "script: /proc/self/cwd/s.sh (sourced); sources"},
      {"cd src", "data operands; goes to src"},
      {"cd", "data operands; goes to ?"},
      {"cd $HOME", "reads: $HOME(skip); data operands; goes to ?"},
      {"pushd +1", "data operands; goes to ?"},
      {"popd", "data operands; goes to ?"},
      // Writers: which operands and option values are files written, trees, links.
      {"tee -a log out", "options: a; operands: log out; writes: log out; data operands"},
      {"cp -r src dst",
       "options: r; operands: src dst; writes: dst(tree)(link) dst/src(tree)(link); reads: -r src dst; trees: "
       "src(tree); data operands"},
      {"cp -t dst a b", "options: t=dst; operands: a b; writes: dst/a dst/b; reads: -t dst a b; data operands"},
      {"cp -s a b", "options: s; operands: a b; writes: b(link) b/a(link); data operands"},
      {"mv a b dst",
       "options:; operands: a b dst; writes: dst(tree)(link) dst/a(tree)(link) dst/b(tree)(link) a(tree) b(tree); data "
       "operands"},
      {"install -d dir", "options: d; operands: dir; writes: dir; data operands"},
      {"install -m 644 a dst", "options: m=644; operands: a dst; writes: dst dst/a; data operands"},
      {"install -s --strip-program='rm -f' a dst",
       "options: s strip-program=rm -f; operands: a dst; runs: rm -f; writes: dst dst/a; data operands"},
      {"install --strip-program='a;b' a dst",
       "options: strip-program=a;b; operands: a dst; writes: dst dst/a; data operands; unreadable"},
      {"ln -s a dst/b",
       "options: s; operands: a dst/b; writes: dst/b(link) dst/b/a(link) dst/a(name) dst/b/a(name); data operands"},
      {"link a b", "writes: b(link); data operands"},
      {"dd if=x of=y", "writes: y; data operands"},
      {"truncate -s 0 a b", "options: s=0; operands: a b; writes: a b; data operands"},
      {"touch -d now a b", "options: d=now; operands: a b; writes: a b; data operands"},
      {"mkdir -p a/b", "options: p; operands: a/b; writes: a/b; data operands"},
      {"mkfifo -m 600 p", "options: m=600; operands: p; writes: p; data operands"},
      {"mknod -m 600 n c 1 3", "options: m=600; operands: n c 1 3; writes: n; data operands"},
      {"rm -rf a b", "options: r f; operands: a b; writes: a(tree) b(tree); data operands"},
      {"rmdir a", "options:; operands: a; writes: a; data operands"},
      {"unlink a", "options:; operands: a; writes: a; data operands"},
      {"shred -n 3 -u a", "options: n=3 u; operands: a; writes: a; data operands"},
      {"sort -o out -T tmp in",
       "options: o=out T=tmp; operands: in; writes: out tmp; reads: -o out -T tmp in; data operands"},
      {"sort --compress-program=rm in", "options: compress-program=rm; operands: in; runs: rm; reads: --compress-program=rm in; data operands"},
      {"uniq in out", "options:; operands: in out; writes: out; data operands"},
      {"split -l 10 in out/part", "options: l=10; operands: in out/part; writes: out(tree); data operands"},
      {"split --filter 'gzip' in", "options: filter=gzip; operands: in; code: gzip; writes: (unknown); data operands"},
      {"patch -p1 -o out -r rej < x", "options: p=1 o=out r=rej; operands:; writes: rej out out.rej"},
      {"patch file", "options:; operands: file; writes: file file.orig file.rej"},
      {"mount --bind a b", "options: bind; operands: a b; writes: b(tree)"},
      {"sqlite3 -readonly db", "reads: db(walled); programs:"},
      {"sqlite3 file:x.db?mode=ro", "reads: file:x.db?mode=ro(walled); programs:"},
      {"sqlite3 x.db 'select 1'", "writes: x.db(walled); reads: x.db(walled); programs:"},
      {"sqlite3 x.db 'select 1; delete from t'", "writes: x.db; programs:"},
      {"sqlite3 x.db \"select writefile('y', 1)\"", "writes: x.db; programs:"},
      {"sqlite3 x.db '.sh rm x' '.output |y'", "writes: x.db; programs:; runs code: rm x; unreadable"},
      {"sqlite3 -cmd '.system rm x' :memory:", "programs:; runs code: rm x"},
      {"file -C -m magic", "writes: .; reads: -C -m magic; data operands"},
      // Archivers, text processors and searches: writes, the words they only read, the trees they read.
      {"tar -czf a.tar.gz src", "writes: a.tar.gz; reads: -czf a.tar.gz src; trees: src(tree)"},
      {"tar xf a.tar -C out", "writes: out(tree); trees: out(tree)"},
      {"tar cbf 20 a.tar src", "writes: 20 a.tar; reads: cbf 20 a.tar src; trees: src(tree)"},
      {"tar -cf a.tar --remove-files src", "writes: src(tree) a.tar; trees: src(tree)"},
      // What tar is told to run: through `sh -c`, or a remote program of its own choosing.
      {"tar -cf a.tar --checkpoint=1 --checkpoint-act=exec='rm x' src",
       "code: rm x; writes: a.tar; reads: -cf a.tar --checkpoint=1 --checkpoint-act=exec=rm x src; trees: src(tree)"},
      {"tar -cf a.tar --checkpoint-action exec='rm x' src", "code: rm x; writes: a.tar; trees: src(tree)"},
      {"tar -c -I 'rm x' -f a.tar src", "code: rm x; writes: a.tar; trees: src(tree)"},
      {"tar cIf 'rm x' a.tar src", "code: rm x; writes: rm x a.tar; trees: src(tree)"},
      {"tar -xf a.tar --to-c='rm x'", "code: rm x; writes: .(tree)"},
      {"tar -cf a.tar -F 'rm x' --new-volume-s='rm y' src", "code: rm x; code: rm y; writes: a.tar; trees: src(tree)"},
      {"tar -cf h:a.tar --rsh-command=/bin/rm src", "writes: h:a.tar; trees: src(tree); unreadable"},
      {"zip -r a.zip src", "writes: a.zip; reads: -r a.zip src; trees: src(tree); data operands"},
      {"zip -m a.zip x", "writes: a.zip x(tree); data operands"},
      {"zip -T -TT 'rm x' a.zip y", "code: rm x; writes: a.zip; data operands"},
      {"unzip -d out a.zip", "writes: out(tree); data operands"},
      {"unzip -l a.zip", "data operands"},
      {"7z a a.7z src", "trees: src(tree)"},
      {"cpio -o --rsh-command=rm", "options: o rsh-command=rm; operands:; trees: (unknown); unreadable"},
      {"cpio -o", "options: o; operands:; trees: -o(tree)(project)"},
      {"cpio -o -F a.cpio", "options: o file=a.cpio; operands:; trees: (unknown)"},
      {"cpio -pd out", "options: p d; operands: out; trees: (unknown)"},
      {"tar -cf a.tar -T list", "writes: a.tar; reads: -cf a.tar -T list; trees: -T list(tree)(project)"},
      {"zip a.zip -@", "writes: a.zip; reads: a.zip -@; trees: -@(tree)(project); data operands"},
      {"7z a a.7z @list", "trees: @list(tree)(project)"},
      {"sed -i.bak s/a/b/ x", "options: i=.bak; operands: s/a/b/ x; writes: x x.bak"},
      {"sed -n p x y", "options: n; operands: p x y; reads: -n(skip) p(skip) x y"},
      {"sed 's/a/b/w out' x", "options:; operands: s/a/b/w out x; writes: out; reads: s/a/b/w out(skip) x(walled)"},
      {"sed -n -e 'w out' -e 'W err' x", "options: n e=w out e=W err; operands: x; writes: out err; reads: -n(skip) -e(skip) w out(skip) -e(skip) W err(skip) x(walled)"},
      {"sed 'w out' -e 'e rm x' x", "options: e=e rm x; operands: w out x; writes: (unknown)"},
      {"awk '{print}' x", "reads: {print}(skip) x"},
      {"awk '{system(\"x\")}' x", "writes: (unknown)"},
      {"perl -pi.bak -e 's/a/b/' x", "writes: x x.bak"},
      {"grep -r -e pat src", "options: r e=pat; operands: src; reads: -r -e pat src; trees: src(tree); data operands"},
      {"grep pat x", "options:; operands: pat x; reads: pat x; data operands"},
      {"egrep -R pat", "options: R; operands: pat; reads: -R pat; trees: .(tree); data operands"},
      {"fgrep --directories=recurse pat d",
       "options: directories=recurse; operands: pat d; reads: --directories=recurse pat d; trees: d(tree); data "
       "operands"},
      {"rgrep pat src", "options:; operands: pat src; trees: src(tree)"},
      {"rg pat src", "options:; operands: pat src; trees: src(tree)"},
      {"rg --files src", "options: files; operands: src; trees: src(tree)"},
      {"rg --pre rm pat src", "options: pre=rm; operands: pat src; runs: rm; trees: src(tree)"},
      {"ag --match pat src", "options: match=pat; operands: src; trees: src(tree)"},
      {"ag --pager 'rm x' pat", "options: pager=rm x; operands: pat; code: rm x; trees: .(tree)"},
      {"ack pat", "options:; operands: pat; trees: .(tree)"},
      {"ack-grep pat", "options:; operands: pat; trees: .(tree)"},
      // Downloads, git and the project's tools.
      {"curl -o out http://h/f", "options: o=out; operands: http://h/f; writes: out; data operands"},
      {"curl -O --output-dir d http://h/p/f.txt",
       "options: O output-dir=d; operands: http://h/p/f.txt; writes: d/f.txt; data operands"},
      {"wget -P d http://h/p/f.txt", "options: P=d; operands: http://h/p/f.txt; writes: d/f.txt; data operands"},
      {"wget -r http://h/", "options: r; operands: http://h/; writes: .(tree); data operands"},
      {"wget --use-askpass=rm http://h/", "options: use-askpass=rm; operands: http://h/; runs: rm; writes: index.html; data operands"},
      {"rsync -a src/ host:dst", "options: a; operands: src/ host:dst; trees: src/(tree)"},
      {"rsync -a --files-from=list src dst",
       "options: a files-from=list; operands: src dst; writes: dst(tree)(link); trees: src(tree) "
       "--files-from=list(tree)(project)"},
      {"scp -r src host:dst", "options: r; operands: src host:dst; trees: src(tree)"},
      {"rsync -e 'rm -f' src h:dst", "options: rsh=rm -f; operands: src h:dst; runs: rm -f; trees: src(tree)"},
      {"rsync --rsync-path='cd a && rsync' src h:", "options: rsync-path=cd a && rsync; operands: src h:; trees: src(tree); unreadable"},
      {"scp -S rm -o 'ProxyCommand rm x' a h:b", "options: S=rm o=ProxyCommand rm x; operands: a h:b; runs: rm; code: rm x; trees: a(tree)"},
      {"scp -F conf a h:b", "options: F=conf; operands: a h:b; trees: a(tree); unreadable"},
      {"ssh -o ProxyCommand='rm x' h ls -o LocalCommand=y",
       "options: o=ProxyCommand=rm x; operands: h ls -o LocalCommand=y; code: rm x"},
      {"ssh h -oLocalCommand='rm x' ls", "options:; operands: h -oLocalCommand=rm x ls; code: rm x"},
      {"ssh -E log -o KnownHostsCommand=x h", "options: E=log o=KnownHostsCommand=x; operands: h; writes: log; unreadable"},
      // man runs its pager and browser through the shell; its operands are pages.
      {"man -P 'rm x' ls", "options: pager=rm x; operands: ls; code: rm x; data operands"},
      {"man --html=rm ls", "options: html=rm; operands: ls; code: rm; data operands"},
      {"man -C conf ls", "options: config-file=conf; operands: ls; data operands; unreadable"},
      {"git -C src log x", "programs:"},
      {"git --no-pager log -p x", "reads: --no-pager(held) log(held) -p(held) x(held); programs:"},
      {"git status x", "reads: status x; programs:"},
      {"git show HEAD:.env :0:a", "reads: show(held) HEAD:.env(held) :0:a(held); trees: .env(held) a(held); programs:"},
      {"git cat-file -p :/fix", "programs:"},
      {"git grep -e x -- src", "reads: grep(held) -e(held) x(held) --(held) src(held); trees: src(tree); programs:"},
      {"git grep --cached x", "reads: grep(held) --cached(held) x(held); trees: .(tree)(held); programs:"},
      {"git grep x HEAD", "reads: grep(held) x(held) HEAD(held); trees: .(tree)(held) HEAD(tree)(held); programs:"},
      {"git add -A", "trees: -A(tree)(project)(staged); programs:"},
      {"git add -f src", "trees: src(tree); programs:"},
      {"git add -n .", "programs:"},
      {"git add ':/' '*.py'", "trees: :/(tree)(project)(staged) *.py(tree)(project)(staged); programs:"},
      {"git -C .. add .", "trees: (unknown); programs:"},
      {"git commit -am x", "trees: -am(tree)(project)(staged); programs:"},
      {"git stash -u", "trees: -u(tree)(project)(staged); programs:"},
      {"git stash push --all -- src", "trees: src(tree); programs:"},
      {"git stash save -u message", "trees: -u(tree)(project)(staged); programs:"},
      {"git stash pop", "programs:"},
      {"git diff --output=out", "writes: out; programs:"},
      {"git commit -m 'a message' x", "reads: a message(skip); trees: x(tree)(staged); programs:"},
      {"git -c core.pager='rm x' log", "programs:; runs code: rm x"},
      {"git rebase -x 'rm x' main", "programs:; runs code: rm x"},
      {"git frob x", "programs: frob x"},
      {"kelo runs", "reads: runs; data operands; runs from the venv"},
      {"kelo run p", "data operands; runs from the venv"},
      {".venv/bin/python -m pip install x", "installs into the venv"},
      {"python3.12 x.py", "runs from the venv"},
      {"pytest -k 'a or b' tests", "programs: tests"},
      // Plain readers, and programs whose operands are data.
      {"cat a b", "reads: a b; data operands"},
      {"echo a b", "reads: a b; data operands"},
      {"wc -l --files0-from list", "options: lines files0-from=list; operands:; reads: -l --files0-from list; "
                                   "trees: --files0-from list(tree)(project); data operands"},
      {"diff -r -x '*.o' a b", "options: recursive exclude=*.o; operands: a b; reads: -r -x *.o a b; "
                               "trees: a(tree) b(tree); data operands"},
      {"diff -u a b", "options: u; operands: a b; reads: -u a b; data operands"},
      {"ls -l a", "reads: -l(skip) a(skip); data operands"},
      {"stat a", "reads: a(skip); data operands"},
      {"chmod 644 a", "data operands"},
      {"kill 1", "data operands"},
      {"gzip -k a b", "options: k; operands: a b; writes: a.gz b.gz; data operands"},
      {"gunzip -S .z a.z", "options: S=.z; operands: a.z; writes: a.z a; data operands"},
      {"bzip2 -d a.bz2", "options: d; operands: a.bz2; writes: a.bz2 a; data operands"},
      {"xz -c a", "options: c; operands: a; data operands"},
      {"unlzma a.lzma", "options:; operands: a.lzma; writes: a.lzma a; data operands"},
      {"chown me a", "data operands"},
      {"chgrp staff a", "data operands"},
  };
  return table;
}

// Reads options with a grammar and Reading chosen by the caller instead of an entry's. It prints
// the options, then " |", then the operands, then " (unknown)" when the reader could not settle
// the line.
std::string read_of(const std::string& text, const Grammar& g, Reading reading) {
  const std::vector<ArgWord> w = words_of(text);
  const OptionsRead o = read_options(w, 1, g, reading);
  std::string out;
  // There is no space before the first option, so a line without options begins with " |".
  for (const auto& opt : o.options) out += (out.empty() ? "" : " ") + opt.name + (opt.value ? "=" + *opt.value : "");
  out += " |";
  for (std::size_t k : o.operands) out += " " + w[k].value;
  if (o.unknown) out += " (unknown)";
  return out;
}

// The reader of every walker: getopt_long's combined letters, values attached or in the next
// word, abbreviations, permuted operands (or none after `+`), `--`; the runs walker gives up at
// an ambiguous abbreviation, the paths walkers read on.
TEST(Catalog, TheOptionReader) {
  // The short string follows the getopt form. b: always takes a value, attached or in the next
  // word, while c:: takes one only when attached, so -cv gives color=v but -c x leaves x an
  // operand. Long names map to those letters, so -a and --all both print all, and an unambiguous
  // prefix such as --bl is accepted. colour-fast has no letter and shares the prefix col with
  // color, which makes --col ambiguous.
  const Grammar g{"ab:c::", {{"all", Takes::None, 'a'}, {"block", Takes::Value, 'b'}, {"color", Takes::Optional, 'c'},
                             {"colour-fast"}}};
  // A leading '+' stops option reading at the first operand, so in p -a x -b 1 the words -b and 1
  // stay operands. A '--' that follows the options is still dropped.
  const Grammar stops{"+ab:", {}};
  struct ReaderRow {
    std::string text;
    // Held by reference, which works because g and stops live in the same scope as rows.
    const Grammar& grammar;
    // At an ambiguous abbreviation Runs gives up and reports only (unknown), while Paths keeps the
    // word as written and reads on.
    Reading reading;
    std::string want;
  };
  // Unknown long options are kept: Runs prints them without dashes (nope=1) and Paths with them.
  // Runs splits a quoted expansion after one dash into the letters '$' and 'v', while Paths leaves
  // the whole word an operand.
  const ReaderRow rows[] = {
      {"p -ab1 x", g, Reading::Runs, "all block=1 | x"},
      {"p -a -b 1 x", g, Reading::Runs, "all block=1 | x"},
      {"p x -a y", g, Reading::Runs, "all | x y"},
      {"p --bl=2 --all x", g, Reading::Runs, "block=2 all | x"},
      {"p --bl 2 x", g, Reading::Runs, "block=2 | x"},
      {"p -c x", g, Reading::Runs, "color | x"},
      {"p -cv x", g, Reading::Runs, "color=v | x"},
      {"p --color x", g, Reading::Runs, "color | x"},
      {"p -- -a x", g, Reading::Runs, " | -a x"},
      {"p --col x -a", g, Reading::Runs, " | (unknown)"},
      {"p --col x -a", g, Reading::Paths, "--col all | x (unknown)"},
      {"p --nope=1 x", g, Reading::Runs, "nope=1 | x"},
      {"p --nope=1 x", g, Reading::Paths, "--nope=1 | x"},
      {"p -\"$v\" x", g, Reading::Runs, "$ v | x"},
      {"p -\"$v\" x", g, Reading::Paths, " | -$v x"},
      {"p -a x -b 1", stops, Reading::Runs, "a | x -b 1"},
      {"p -b 1 -- x", stops, Reading::Runs, "b=1 | x"},
  };
  for (const ReaderRow& r : rows) EXPECT_EQ(read_of(r.text, r.grammar, r.reading), r.want) << r.text;
}

// Each row must match describe's output exactly, so a change to any walker shows up as a failing
// row named by its command line.
TEST(Catalog, EachEntryReadsItsWords) {
  for (const Row& r : rows()) EXPECT_EQ(describe(r.text), r.want) << r.text;
}

// awk's `>` sends output to a file only in a print statement, outside the parentheses it opened;
// elsewhere it compares. Its `|` is a pipe unless it is `||`.
TEST(Catalog, AwkRedirectionsAreToldFromComparisons) {
  // A '/' between operands divides, so in print $1/2 > 3 the '>' still redirects. A '>' inside
  // parentheses, a condition, a string, a regular expression or a comment compares or is plain
  // text, and a '/' inside a bracket expression does not end the regex. Programs the reader can't
  // follow to their end, with an unterminated string or an unclosed parenthesis, count as writing.
  const std::pair<std::string, bool> rows[] = {
      // (program, whether it may write or run something)
      {"NR>1", false},
      {"$1 > 5 { print $2 }", false},
      {"{ if (a>b) print a; else print b }", false},
      {"{ print (a > b), $1 }", false},
      {"{ x = $1 >= 2 ? \"y\" : \"z\"; print x }", false},
      {"NR>1 || /a|b/ { print \"a>b|c\" } # > f", false},
      {"{ print $1/2, $2 }", false},
      {"{ print > \"out\" }", true},
      {"{ print $1, $2 >> \"out\" }", true},
      {"{ printf(\"%s\", $1) > \"out\" }", true},
      {"NR>1 { print (a) > b }", true},
      {"{ print | \"sh\" }", true},
      {"{ print $1/2 > 3 }", true},
      {"{ x++ / 2; print > \"/tmp/f\" }", true},
      {"{ print \"unterminated }", true},
      {"/a[/]b/ { print }\n{ print > \"f\" }", true},
      {"{ print ( > \"f\" }", true},
  };
  for (const auto& [program, writes] : rows) {
    // Each program is wrapped in single quotes as awk's first operand and followed by one file
    // operand x.
    const std::string text = "awk '" + program + "' x";
    // Only the unknown-writes mark counts, and it must appear exactly for the rows marked true.
    EXPECT_EQ(describe(text).find("writes: (unknown)") != std::string::npos, writes) << program;
  }
}

// A program added to the catalog comes with a row of its own.
TEST(Catalog, EveryEntryHasARow) {
  std::set<const CatalogEntry*> seen;
  // Collects the entry found for each row's first word. A row whose program is not catalogued adds
  // a null pointer, which no entry matches.
  for (const Row& r : rows()) seen.insert(find_program(command_name(words_of(r.text)[0].value)));
  for (const CatalogEntry& p : programs()) {
    // An entry matched by a family of names has an empty names list, so the message says that
    // instead of giving a name.
    EXPECT_TRUE(seen.contains(&p)) << "no row for " << (p.names.empty() ? "a family of names" : p.names[0]);
  }
}

// A name belongs to one entry.
TEST(Catalog, NamesAreUnique) {
  std::set<std::string_view> names;
  for (const CatalogEntry& p : programs()) {
    // insert's second member is false when the name is already present, and the message then
    // prints the repeated name.
    for (std::string_view n : p.names) EXPECT_TRUE(names.insert(n).second) << n;
  }
}

}  // namespace
}  // namespace kelo::shell
