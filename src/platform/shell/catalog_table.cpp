// The table of the catalog: one entry per program the gate understands (see catalog.hpp). A row
// that is data is read by the walkers; a function named here is in the programs_*.cpp file of
// the program's family.
#include "platform/shell/catalog.hpp"
#include "platform/shell/programs.hpp"

namespace kelo::shell {

namespace {

// Builds, on first use, one table that describes every program the shell analysis recognises. Each
// CatalogEntry row names one or more programs, or matches them through a predicate, and records
// some of the following: its option grammar, whether it wraps another command, which option values
// and operands it writes or treats specially, and which family function handles its words. The
// three constexpr helpers make LongOption values for options that take no value, a value, or an
// optional value. The *_options functions build Grammar values that several rows share. Seven
// add_* functions each append one group of rows to a vector, and programs() calls them in a fixed
// order inside a function-local static, then hands out the finished vector by reference.
constexpr LongOption flag(std::string_view name, char short_name = 0) { return {name, Takes::None, short_name}; }
// Takes::Value marks an option that always needs an argument. The default short_name of 0 leaves
// the long option without a letter, as with value("cmd") in vim_options, so only its long spelling
// names it.
constexpr LongOption value(std::string_view name, char short_name = 0) { return {name, Takes::Value, short_name}; }
// Takes::Optional marks an option whose argument may be left out. In the short strings this
// matches a letter followed by two colons, as with the namespace options, whose letters are
// written m:: and u:: in unshare's string.
constexpr LongOption optional(std::string_view name, char short_name = 0) {
  return {name, Takes::Optional, short_name};
}

// Grammars shared by several entries.
Grammar setarch_options() {
  // Shared by setarch and its six alias names. In getopt's notation a leading + stops option
  // parsing at the first operand, so the program to run and its own options are never taken as
  // setarch's. Every letter here stands alone because none takes a value. uname-2.6, 4gb and list
  // carry no letter and are reached only by their long spelling.
  return {"+hVv3BFILRSTXZ",
          {flag("uname-2.6"), flag("verbose", 'v'), flag("3gb", '3'), flag("4gb"), flag("addr-compat-layout", 'L'),
           flag("fdpic-funcptrs", 'F'), flag("mmap-page-zero", 'Z'), flag("addr-no-randomize", 'R'),
           flag("whole-seconds", 'S'), flag("sticky-timeouts", 'T'), flag("read-implies-exec", 'X'),
           flag("short-inode", 'I'), flag("list"), flag("help", 'h'), flag("version", 'V')}};
}

// vim and nvim accept the same long options but different letters, so the caller passes the
// letters. cmd, startuptime, log and the value-taking remote senders need a value, while the
// remote listing forms are flags. No long option here has a short_name, so a role keyed to "c" and
// one keyed to "cmd" are two separate keys, as vim_roles shows.
Grammar vim_options(std::string_view shorts) {
  return {shorts,
          {value("cmd"), value("startuptime"), value("servername"), value("remote-send"), value("remote-expr"),
           value("socketid"), value("windowid"), value("log"), value("listen"), value("server"), flag("remote"),
           flag("remote-silent"), flag("remote-wait"), flag("remote-wait-silent"), flag("remote-tab"),
           flag("remote-tab-silent"), flag("remote-tab-wait"), flag("remote-tab-wait-silent"), flag("serverlist"),
           flag("noplugin"), flag("not-a-term"), flag("ttyfail"), flag("clean"), flag("version"), flag("help"),
           flag("literal"), flag("nofork"), flag("echo-wid"), flag("headless"), flag("embed"), flag("api-info")}};
}

Grammar sudo_options() {
  // Shared by sudo and sudoedit. A single colon after a letter (u:, g:, D:) marks a required value
  // and a double colon (h::) an optional one. E is a bare letter, while its long form preserve-env
  // takes an optional value. The sudo row keys its roles to chroot, chdir and login, which this
  // list ties to R, D and i through their short_name.
  return {"+Aa:BbC:c:D:Eeg:Hh::iKklNnPp:R:r:SsT:t:U:u:Vv",
          {optional("preserve-env", 'E'), value("host"), flag("askpass", 'A'), flag("background", 'b'),
           flag("bell", 'B'), flag("edit", 'e'), flag("set-home", 'H'), flag("help", 'h'), flag("login", 'i'),
           flag("remove-timestamp", 'K'), flag("reset-timestamp", 'k'), flag("list", 'l'),
           flag("non-interactive", 'n'), flag("preserve-groups", 'P'), flag("stdin", 'S'), flag("shell", 's'),
           flag("version", 'V'), flag("validate", 'v'), value("auth-type", 'a'), value("close-from", 'C'),
           value("login-class", 'c'), value("chdir", 'D'), value("group", 'g'), value("prompt", 'p'),
           value("chroot", 'R'), value("role", 'r'), value("type", 't'), value("command-timeout", 'T'),
           value("other-user", 'U'), value("user", 'u')}};
}

Grammar su_options() {
  // Shared by su and runuser, which both hand their words to runs_su. The string has no leading +,
  // so in getopt's notation options may also follow operands. command and session-command both
  // take a command string, but only command has a letter (c), and shell is tied to s.
  return {"c:fg:G:lmpPs:u:hVw:",
          {value("command", 'c'), value("session-command"), flag("fast", 'f'), flag("login", 'l'),
           flag("preserve-environment", 'm'), flag("pty", 'P'), value("shell", 's'), value("group", 'g'),
           value("supp-group", 'G'), value("user", 'u'), value("whitelist-environment", 'w'), flag("help", 'h'),
           flag("version", 'V')}};
}

// Each namespace option may take an optional file argument, matching the m:: u:: i:: n:: p:: U::
// C:: T:: run in the short strings of unshare and nsenter. A namespace added here must also be
// added, with ::, to both of those strings. Otherwise its letter stays unknown to the short
// grammar while the long name works.
std::vector<LongOption> namespaces() {
  return {optional("mount", 'm'), optional("uts", 'u'), optional("ipc", 'i'), optional("net", 'n'),
          optional("pid", 'p'), optional("user", 'U'), optional("cgroup", 'C'), optional("time", 'T')};
}

Grammar unshare_options() {
  std::vector<LongOption> longs = {flag("help", 'h'), flag("version", 'V')};
  for (const LongOption& o : namespaces()) longs.push_back(o);
  // A braced list in a range-for is a std::initializer_list<LongOption>. Every element must
  // therefore already be a LongOption, which the three helpers return, and each element is pushed
  // into longs as a copy of the list's const element.
  for (const LongOption& o : {flag("fork", 'f'), flag("map-root-user", 'r'), flag("map-current-user", 'c'),
                              flag("map-auto"), flag("keep-caps"), value("map-user"), value("map-group"),
                              value("map-users"), value("map-groups"), value("propagation"), value("setgroups"),
                              value("root", 'R'), value("wd", 'w'), value("setuid", 'S'), value("setgid", 'G'),
                              value("monotonic"), value("boottime"), optional("kill-child"), optional("mount-proc")}) {
    longs.push_back(o);
  }
  // The long options are moved in, since longs is not used after this line. kill-child and
  // mount-proc are optional and have no letter, and map-user, map-group, propagation and setgroups
  // have no letter either, so they can only be given in long form.
  return {"+fhVm::u::i::n::p::U::C::T::rcR:w:S:G:", std::move(longs)};
}

Grammar nsenter_options() {
  // Built the same way as unshare_options: help and version, then the shared namespace options,
  // then the options only nsenter has.
  std::vector<LongOption> longs = {flag("help", 'h'), flag("version", 'V')};
  for (const LongOption& o : namespaces()) longs.push_back(o);
  for (const LongOption& o : {flag("all", 'a'), flag("preserve-credentials"), flag("env", 'e'), flag("no-fork", 'F'),
                              flag("follow-context", 'Z'), flag("join-cgroup", 'c'), value("target", 't'),
                              value("setuid", 'S'), value("setgid", 'G'), value("wdns", 'W'), optional("root", 'r'),
                              optional("wd", 'w')}) {
    longs.push_back(o);
  }
  // Unlike unshare, root and wd take an optional value here (r:: and w::), while wdns requires one
  // (W:). The forms without a value, which the nsenter row's comment treats as the target's
  // directory, are these r and w given bare.
  return {"+ahVt:m::u::i::n::p::U::C::T::S:G:r::w::W:eFZc", std::move(longs)};
}

// Shared by strace and ltrace, which pass their own letter strings and both set the Grammar's
// third member to true. Every long option the two tracers know is listed once here, so an option
// only one of them accepts still parses for the other.
std::vector<LongOption> trace_longs() {
  return {flag("help", 'h'), flag("version", 'V'), value("output", 'o'), value("attach", 'p'), value("user", 'u'),
          value("env", 'E'), value("string-limit", 's'), value("columns", 'a'), value("detach-on", 'b'),
          value("summary-sort-by", 'S'), value("trace-path", 'P'), value("interruptible", 'I'),
          value("const-print-style", 'X'), value("summary-syscall-overhead", 'O'), value("trace", 'e'),
          value("signal"), value("status"), value("decode-pids"), value("raw"), value("read"), value("write"),
          value("fault"), value("inject"), value("kvm"), value("argv0"), value("library", 'l'), value("config", 'F'),
          value("indent", 'n'), value("align"), value("where", 'w'), flag("instruction-pointer", 'i'),
          flag("stack-traces", 'k'), flag("summary-only", 'c'), flag("summary", 'C'), flag("follow-forks", 'f'),
          flag("output-separately"), flag("seccomp-bpf"), flag("successful-only", 'z'), flag("failed-only", 'Z'),
          flag("no-abbrev", 'v'), flag("debug", 'd'), flag("summary-wall-clock", 'w'), flag("demangle", 'C'),
          optional("daemonize", 'D'), optional("quiet", 'q'), optional("decode-fds", 'y'), optional("timestamps"),
          optional("relative-timestamps", 'r'), optional("syscall-times", 'T'), optional("absolute-timestamps", 't'),
          optional("tips")};
}

// One grammar covers the stat, record, trace and ftrace subcommands named at the perf row, so one
// letter can sit on several long names: T on tracer, trace-funcs, timestamp and time, G on cgroup
// and graph-funcs, m on mmap-pages and buffer-size. The perf row's roles key on pre, post and
// output from this list.
Grammar perf_options() {
  return {"+e:o:p:t:C:G:I:r:x:D:M:c:F:m:u:j:k:T:N:aABvdniqSRPsfgbW",
          {flag("help", 'h'), value("event", 'e'), value("output", 'o'), value("pid", 'p'), value("tid", 't'),
           value("cpu", 'C'), value("cgroup", 'G'), value("interval-print", 'I'), value("repeat", 'r'),
           value("field-separator", 'x'), value("delay", 'D'), value("metrics", 'M'), value("log-fd"), value("pre"),
           value("post"), value("interval-count"), value("timeout"), value("td-level"), value("for-each-cgroup"),
           value("control"), value("count", 'c'), value("freq", 'F'), value("mmap-pages", 'm'), value("uid", 'u'),
           value("branch-filter", 'j'), value("clockid", 'k'), value("call-graph"), value("filter"),
           value("max-size"), value("affinity"), value("mmap-flush"), value("duration"), value("max-events"),
           value("max-stack"), value("min-stack"), value("expr"), value("tracer", 'T'), value("graph-funcs", 'G'),
           value("notrace-funcs", 'N'), value("trace-funcs", 'T'), value("buffer-size", 'm'), value("func-opts"),
           value("graph-opts"), flag("all-cpus", 'a'), flag("no-aggr", 'A'), flag("big-num", 'B'),
           flag("verbose", 'v'), flag("detailed", 'd'), flag("null", 'n'), flag("no-inherit", 'i'), flag("append"),
           flag("quiet", 'q'), flag("json", 'j'), flag("metric-only"), flag("no-merge"), flag("per-core"),
           flag("per-die"), flag("per-socket"), flag("per-thread"), flag("per-node"), flag("scale", 'c'),
           flag("sync", 'S'), flag("raw-samples", 'R'), flag("data", 'd'), flag("timestamp", 'T'),
           flag("period", 'P'), flag("no-samples", 'n'), flag("no-buildid", 'B'), flag("no-buildid-cache", 'N'),
           flag("stat", 's'), flag("summary", 's'), flag("with-summary", 'S'), flag("time", 'T'),
           flag("sort-events"), flag("force", 'f')},
          true};
}

// In systemd-run's letters, u, p, E, H and M take values, and t, P, q, G, r, d and S are flags.
// same-dir and shell, which the row names in stays_with and shell_with, are the flags d and S. The
// property options it marks Unreadable have no letter except property itself.
Grammar systemd_run_options() {
  return {"+hu:p:E:H:M:tPqGrdS",
          {flag("help", 'h'), flag("version"), value("unit", 'u'), value("property", 'p'), value("description"),
           value("slice"), value("uid"), value("gid"), value("nice"), value("working-directory"),
           value("setenv", 'E'), value("on-active"), value("on-boot"), value("on-startup"), value("on-unit-active"),
           value("on-unit-inactive"), value("on-calendar"), value("timer-property"), value("path-property"),
           value("socket-property"), value("service-type"), value("host", 'H'), value("machine", 'M'),
           value("expand-environment"), value("slice-inherit"), flag("user"), flag("system"), flag("scope"),
           flag("no-block"), flag("wait"), flag("pty", 't'), flag("pipe", 'P'), flag("quiet", 'q'),
           flag("collect", 'G'), flag("remain-after-exit", 'r'), flag("send-sighup"), flag("same-dir", 'd'),
           flag("shell", 'S'), flag("no-ask-password"), flag("on-clock-change"), flag("on-timezone-change")},
          true};
}

// Shared by cp, mv and install, which pass their own letters: S:t: for cp and mv, g:m:o:S:t: for
// install. None of these long options has a short_name, so nothing here ties -t to
// target-directory or -S to suffix. The list also holds options only one of the three programs
// accepts, such as strip-program.
Grammar copy_options(std::string_view shorts) {
  return {shorts,
          {value("target-directory"), value("suffix"), value("mode"), value("owner"), value("group"),
           value("strip-program"), value("no-preserve"), value("sparse"), optional("backup"), optional("reflink"),
           optional("preserve"), optional("context"), flag("recursive"), flag("archive"),
           flag("no-target-directory"), flag("directory"), flag("force"), flag("verbose"), flag("interactive"),
           flag("no-clobber"), flag("update"), flag("parents"), flag("link"), flag("symbolic-link"),
           flag("no-dereference"), flag("dereference"), flag("strip"), flag("one-file-system"),
           flag("attributes-only"), flag("remove-destination")}};
}

// rm, rmdir and unlink pass an empty letter string, and shred passes n:s: for its iteration count
// and size. Because recursive carries no letter here, those rows spell r, R and recursive
// separately in tree_with.
Grammar remove_options(std::string_view shorts) {
  return {shorts,
          {value("iterations"), value("size"), value("random-source"), optional("interactive"),
           optional("preserve-root"), optional("remove"), flag("recursive"), flag("force"), flag("dir"),
           flag("verbose"), flag("one-file-system"), flag("no-preserve-root"), flag("ignore-fail-on-non-empty"),
           flag("parents")}};
}

// One grammar for the gzip, bzip2 and xz families. Its letters are only the value-taking S, T, F,
// C and M. files and files0 are the optional-value options the rows name in lists_with, and
// decompress and uncompress appear as separate long names.
Grammar compressor_options() {
  return {"S:T:F:C:M:",
          {value("suffix"), value("threads"), value("format"), value("check"), value("memlimit"), value("memory"),
           value("block-size"), value("block-list"), value("memlimit-compress"), value("memlimit-decompress"),
           optional("files"), optional("files0"), flag("stdout"), flag("to-stdout"), flag("decompress"),
           flag("uncompress"), flag("keep"), flag("force"), flag("test"), flag("list"), flag("recursive"),
           flag("name"), flag("no-name"), flag("compress"), flag("quiet"), flag("verbose"), flag("fast"),
           flag("best"), flag("rsyncable"), flag("synchronous")}};
}

// Shared by grep, egrep, fgrep and rgrep. e and f take a pattern or a pattern file as their value,
// and A, B and C take context counts. recursive and dereference-recursive are long-only flags
// here, and the rows pass grep_trees for their recursion.
Grammar grep_options() {
  return {"e:f:m:A:B:C:d:D:",
          {value("regexp"), value("file"), value("max-count"), value("after-context"), value("before-context"),
           value("context"), value("directories"), value("devices"), value("include"), value("exclude"),
           value("exclude-from"), value("exclude-dir"), value("label"), value("binary-files"),
           value("group-separator"), optional("color"), optional("colour"), flag("recursive"),
           flag("dereference-recursive")}};
}

// Only rsh carries a letter (e), so -e and --rsh are one option. The rsync row gives rsh and
// rsync-path Role::Command. f, B, M and T take values by letter alone, without a long name tied to
// them.
Grammar rsync_options() {
  return {"e:f:B:M:T:",
          {value("rsh", 'e'), value("filter"), value("exclude"), value("include"), value("exclude-from"),
           value("include-from"), value("files-from"), value("backup-dir"), value("suffix"), value("temp-dir"),
           value("compare-dest"), value("copy-dest"), value("link-dest"), value("chmod"), value("chown"),
           value("log-file"), value("password-file"), value("partial-dir"), value("timeout"), value("bwlimit"),
           value("rsync-path")}};
}

// Shared by mkfifo and mknod: -m or --mode with a mode value, and context with an optional one.
Grammar mode_options() { return {"m:", {value("mode"), optional("context")}}; }

// A Wrapper with only builtin set, every other member at its default. It is used for the prefix
// programs and builtins that take no options of their own, and for exec, which keeps its own small
// grammar.
Wrapper builtin_wrapper() { return {.builtin = true}; }

// Wrappers and the programs that run a command given as their words.
void add_wrappers(std::vector<CatalogEntry>& t) {
  // Each name gets a row of its own with no grammar, so every word after the name belongs to the
  // wrapped command. The list holds string literals converted to std::string_view, whose text has
  // static storage and outlives the static table.
  for (std::string_view name : {"command", "builtin", "nohup", "unbuffer", "catchsegv", "eatmydata", "nocache"}) {
    // Designated initializers must follow CatalogEntry's member order, so a field added to any row
    // goes in its declared place, and members left out keep their default initializers.
    t.push_back({.names = {name}, .wraps = builtin_wrapper()});
  }
  // The only builtin wrapper here with a grammar: a takes a value (the name to run the command
  // under), c and l are flags, and there are no long options. It also sets redirects_shell.
  t.push_back({.names = {"exec"}, .options = {"a:cl", {}}, .wraps = builtin_wrapper(), .redirects_shell = true});
  // The + keeps setsid from reading the command's own options as its own. Wrapper{} marks it as a
  // wrapper with every member at its default, unlike builtin_wrapper().
  t.push_back({.names = {"setsid"},
               .options = {"+cfwhV", {flag("ctty", 'c'), flag("fork", 'f'), flag("wait", 'w'), flag("help"),
                                      flag("version")}},
               .wraps = Wrapper{}});
  // nice's only value option is n, tied to adjustment. The + makes the first operand the command,
  // so the command's own -n is never taken for nice's.
  t.push_back({.names = {"nice"},
               .options = {"+n:", {value("adjustment", 'n'), flag("help"), flag("version")}},
               .wraps = Wrapper{}});
  // GNU time: its report goes to -o FILE.
  t.push_back({.names = {"time"},
               .options = {"+f:o:apqvV", {value("format", 'f'), value("output", 'o'), flag("append", 'a'),
                                          flag("portability", 'p'), flag("quiet", 'q'), flag("verbose", 'v'),
                                          flag("help"), flag("version", 'V')}},
               .wraps = Wrapper{.roles = {{"output", Role::Written}}}});
  // sudo -e (sudoedit) edits the files it is given: they are written.
  t.push_back({.names = {"sudo"},
               .options = sudo_options(),
               // The target user's home for a login shell.
               .wraps = Wrapper{.roles = {{"chroot", Role::RootElsewhere},
                                          {"chdir", Role::DirectoryNotHome},
                                          {"login", Role::DirectoryUnknown}},
                                .assignments = true,
                                .shell = true,
                                .shell_with = {"shell", "login"}},
               .writes = sudo_writes});
  // Not a wrapper: with operands_written, every operand is a file sudoedit writes. It reuses
  // sudo's whole grammar, so an option value is never mistaken for a file.
  t.push_back({.names = {"sudoedit"}, .options = sudo_options(), .operands_written = true});
  // doas has no long options, so shell_with names the bare letter s, the only way doas can be told
  // to start a shell.
  t.push_back({.names = {"doas"}, .options = {"+a:C:Lnsu:", {}}, .wraps = Wrapper{.shell = true, .shell_with = {"s"}}});
  // k and s carry the kill-after delay and the signal as values, so neither is mistaken for the
  // duration that skip steps over.
  t.push_back({.names = {"timeout"},
               .options = {"+k:s:fpv", {value("kill-after", 'k'), value("signal", 's'), flag("foreground", 'f'),
                                        flag("preserve-status", 'p'), flag("verbose", 'v'), flag("help"),
                                        flag("version")}},
               .wraps = Wrapper{.skip = 1}});  // the duration
  // input, output and error are tied to i, o and e, and each takes a buffering mode as its value.
  // The + stops parsing at the command.
  t.push_back({.names = {"stdbuf"},
               .options = {"+i:o:e:", {value("input", 'i'), value("output", 'o'), value("error", 'e'), flag("help"),
                                       flag("version")}},
               .wraps = Wrapper{}});
  // The only wrapper in this group without a leading + in its letters, and the row sets permuted.
  // stops names pid, tied to p, the option that points choom at a running process.
  t.push_back(
      {.names = {"choom"},
       .options = {"n:p:hV", {value("adjust", 'n'), value("pid", 'p'), flag("help", 'h'), flag("version", 'V')}},
       .wraps = Wrapper{.stops = {"pid"}, .permuted = true}});
  // Without a command: a shell reading standard input. Its library and daemon are programs of
  // the caller's choosing.
  t.push_back({.names = {"fakeroot"},
               .options = {"+l:f:i:s:ub:hv", {value("lib", 'l'), value("faked", 'f'), flag("unknown-is-real", 'u'),
                                              value("fd-base", 'b'), flag("help", 'h'), flag("version", 'v')}},
               .wraps = Wrapper{.roles = {{"lib", Role::Unreadable}, {"faked", Role::Unreadable}}, .shell = true}});
  // This row has no names: the is_program_loader predicate finds it, and runs_after_loader works
  // out what it runs.
  t.push_back({.names = {}, .named = is_program_loader, .runs = runs_after_loader});
  // Without a program: /bin/sh, reading standard input.
  t.push_back({.names = {"setarch", "linux32", "linux64", "i386", "i686", "x86_64", "uname26"},
               .options = setarch_options(),
               .wraps = Wrapper{.stops = {"list", "help", "version"}, .shell = true},
               .runs = runs_setarch});
  {
    // --no-new-privs and --nnp are one option: `--n` is no ambiguity.
    std::vector<LongOption> longs = {flag("dump", 'd'), flag("no-new-privs", '\x01'), flag("nnp", '\x01'),
                                     flag("clear-groups"), flag("keep-groups"), flag("init-groups"),
                                     flag("reset-env"), flag("help", 'h'), flag("version", 'V')};
    // Each of these takes a value and has no letter, so each joins longs through value(). Of the
    // options in this block, only d, h and V are real letters. no-new-privs and nnp share the
    // short_name '\x01', which appears in no short string, so the two are linked without a usable
    // letter.
    for (std::string_view v : {"ambient-caps", "inh-caps", "bounding-set", "ruid", "euid", "rgid", "egid", "reuid",
                               "regid", "groups", "securebits", "pdeathsig", "selinux-label", "apparmor-profile",
                               "landlock-access", "landlock-rule", "seccomp-filter"}) {
      longs.push_back(value(v));
    }
    // longs is moved in and not used again in this block. stops names dump, the d flag, and
    // nothing else.
    t.push_back({.names = {"setpriv"}, .options = {"+dhV", std::move(longs)}, .wraps = Wrapper{.stops = {"dump"}}});
  }
  // The new root is entered, then --wd is read inside it. Without a program: the user's shell.
  t.push_back({.names = {"unshare"},
               .options = unshare_options(),
               .wraps = Wrapper{.stops = {"help", "version"},
                                .roles = {{"root", Role::RootEntered}, {"wd", Role::Directory}},
                                .shell = true}});
  // --wd is opened before the new root is set, which keeps the directory; --wdns and the forms
  // without a value take the target process's.
  t.push_back(
      {.names = {"nsenter"},
       .options = nsenter_options(),
       .wraps = Wrapper{.stops = {"help", "version"},
                        .roles = {{"wd", Role::Directory}, {"wdns", Role::DirectoryUnknown}, {"root", Role::Root}},
                        .shell = true}});
  // No grammar and no wrapper: runs_sg reads every word of sg itself.
  t.push_back({.names = {"sg"}, .runs = runs_sg});
  // The word after its options is the log it writes (appends to), the rest the command.
  t.push_back({.names = {"logsave"},
               .options = {"+asv", {}},
               .runs = runs_logsave,
               .operands_written = true,
               .only_first_written = true});
}

void add_more_wrappers(std::vector<CatalogEntry>& t) {
  {
    // pid and output require values and have letters p and o. The resources added below each take
    // an optional limit.
    std::vector<LongOption> longs = {value("pid", 'p'), value("output", 'o'), flag("noheadings"), flag("raw"),
                                     flag("verbose"), flag("help", 'h'), flag("version", 'V')};
    for (const LongOption& o : {optional("core", 'c'), optional("data", 'd'), optional("nice", 'e'),
                                optional("fsize", 'f'), optional("sigpending", 'i'), optional("memlock", 'l'),
                                optional("rss", 'm'), optional("nofile", 'n'), optional("msgqueue", 'q'),
                                optional("rtprio", 'r'), optional("stack", 's'), optional("cpu", 't'),
                                optional("nproc", 'u'), optional("as", 'v'), optional("locks", 'x'),
                                optional("rttime", 'y')}) {
      longs.push_back(o);
    }
    // o: and p: are the only letters here with a required value. Every resource letter has ::,
    // matching its optional() long form, so a resource given bare and one given with a limit both
    // parse.
    t.push_back({.names = {"prlimit"},
                 .options = {"+c::d::e::f::i::l::m::n::o:p:q::r::s::t::u::v::x::y::hV", std::move(longs)},
                 .wraps = Wrapper{.stops = {"pid"}}});
  }
  // It runs --startas, or else --exec, in --chroot and --chdir (or /).
  t.push_back({.names = {"start-stop-daemon"},
               .options = {"HKSVTa:n:op:qr:s:tu:vx:c:N:P:I:k:bCmR:g:d:O:",
                           {flag("help", 'H'), flag("stop", 'K'), flag("start", 'S'), flag("status", 'T'),
                            flag("version", 'V'), flag("oknodo", 'o'), flag("quiet", 'q'), flag("test", 't'),
                            flag("background", 'b'), flag("no-close", 'C'), flag("make-pidfile", 'm'),
                            flag("remove-pidfile"), flag("notify-await"), flag("verbose", 'v'),
                            value("startas", 'a'), value("name", 'n'), value("pidfile", 'p'), value("pid"),
                            value("ppid"), value("chroot", 'r'), value("signal", 's'), value("user", 'u'),
                            value("group", 'g'), value("chuid", 'c'), value("exec", 'x'), value("nicelevel", 'N'),
                            value("procsched", 'P'), value("iosched", 'I'), value("umask", 'k'), value("retry", 'R'),
                            value("chdir", 'd'), value("output", 'O'), value("notify-timeout")}},
               .runs = runs_start_stop_daemon});
  // -p, -P and -u act on running processes.
  t.push_back({.names = {"ionice"},
               .options = {"+c:n:p:P:tu:hV", {value("class", 'c'), value("classdata", 'n'), value("pid", 'p'),
                                              value("pgid", 'P'), flag("ignore", 't'), value("uid", 'u'),
                                              flag("help", 'h'), flag("version", 'V')}},
               .wraps = Wrapper{.stops = {"pid", "pgid", "uid"}}});
  // The priority, when it is a number, precedes the command.
  t.push_back({.names = {"chrt"},
               .options = {"+abdD:efiphmoP:T:rRvV",
                           {value("sched-runtime", 'T'), value("sched-period", 'P'), value("sched-deadline", 'D'),
                            flag("all-tasks", 'a'), flag("batch", 'b'), flag("deadline", 'd'), flag("ext", 'e'),
                            flag("fifo", 'f'), flag("idle", 'i'), flag("other", 'o'), flag("rr", 'r'),
                            flag("reset-on-fork", 'R'), flag("max", 'm'), flag("pid", 'p'), flag("verbose", 'v'),
                            flag("help", 'h'), flag("version", 'V')}},
               .wraps = Wrapper{.stops = {"pid", "max"}, .skip = 1, .digits = true}});
  // Its letters take no values, so the mask or list is an operand, and skip counts past it. stops
  // names pid, tied to p.
  t.push_back({.names = {"taskset"},
               .options = {"+acphV", {flag("all-tasks", 'a'), flag("cpu-list", 'c'), flag("pid", 'p'),
                                      flag("help", 'h'), flag("version", 'V')}},
               .wraps = Wrapper{.stops = {"pid"}, .skip = 1}});  // the mask or list
  // w is the letter of both timeout and wait, and c that of command. There is no Wrapper:
  // runs_flock and flock_writes handle the lock file and the command.
  t.push_back({.names = {"flock"},
               .options = {"+sexnuw:E:c:oFhV",
                           {flag("shared", 's'), flag("exclusive", 'x'), flag("unlock", 'u'), flag("nonblocking", 'n'),
                            value("timeout", 'w'), value("wait", 'w'), value("conflict-exit-code", 'E'),
                            flag("close", 'o'), flag("no-fork", 'F'), flag("verbose"), value("command", 'c'),
                            flag("help", 'h'), flag("version", 'V')}},
               .runs = runs_flock,
               .writes = flock_writes});
  // j, n and P take values, while the other letters are flags. The third Grammar member is true,
  // and runs_parallel handles its commands and inputs rather than a Wrapper.
  t.push_back({.names = {"parallel"},
               .options = {"+j:kqvn:N:P:l:iu0Xmr",
                           {value("jobs", 'j'), flag("keep-order", 'k'), flag("quote", 'q'), flag("verbose", 'v'),
                            value("max-args", 'n'), value("max-procs", 'P'), flag("null", '0'), flag("xargs", 'X'),
                            flag("no-run-if-empty", 'r'), flag("tag"), flag("bar"), flag("progress"), flag("eta"),
                            flag("line-buffer"), flag("group"), flag("ungroup", 'u'), flag("dry-run"), value("halt"),
                            value("delay"), value("timeout"), value("retries")},
                           true},
               .runs = runs_parallel});
  // d:: gives differences an optional value, matching its optional() long form, and n and q take
  // values. runs_watch handles the command given in its words.
  t.push_back({.names = {"watch"},
               .options = {"+bcCd::egn:pq:rtwxhv",
                           {optional("differences", 'd'), value("interval", 'n'), value("equexit", 'q'),
                            flag("beep", 'b'), flag("color", 'c'), flag("no-color", 'C'), flag("errexit", 'e'),
                            flag("chgexit", 'g'), flag("precise", 'p'), flag("no-rerun", 'r'), flag("no-title", 't'),
                            flag("no-wrap", 'w'), flag("exec", 'x'), flag("help", 'h'), flag("version", 'v')}},
               .runs = runs_watch});
  // No grammar: runs_command_word handles every word, the same function the ccache and distcc rows
  // use.
  t.push_back({.names = {"busybox"}, .runs = runs_command_word});
  // A + with no letters means chroot takes only long options, and runs_chroot handles the rest of
  // its words.
  t.push_back(
      {.names = {"chroot"},
       .options = {"+", {value("userspec"), value("groups"), flag("skip-chdir"), flag("help"), flag("version")}},
       .runs = runs_chroot});
  // su and runuser are two rows with one shared grammar and handler, not one row with two names.
  t.push_back({.names = {"su"}, .options = su_options(), .runs = runs_su});
  t.push_back({.names = {"runuser"}, .options = su_options(), .runs = runs_su});
  // t:: makes the timing file optional after -t, the same as optional("timing"), and c carries the
  // command as a value, which runs_script handles.
  t.push_back({.names = {"script"},
               .options = {"ac:eE:fhI:O:B:T:t::m:o:qV",
                           {flag("append", 'a'), value("command", 'c'), value("echo", 'E'), flag("return", 'e'),
                            flag("flush", 'f'), flag("force"), value("log-in", 'I'), value("log-out", 'O'),
                            value("log-io", 'B'), value("log-timing", 'T'), optional("timing", 't'),
                            value("logging-format", 'm'), value("output-limit", 'o'), flag("quiet", 'q'),
                            flag("help", 'h'), flag("version", 'V')}},
               .runs = runs_script});
  // Its command gets arguments at run time.
  t.push_back({.names = {"xargs"},
               .options = {"+0a:d:E:e::I:i::L:l::n:oprs:txP:",
                           {optional("eof", 'e'), optional("replace", 'i'), optional("max-lines", 'l'),
                            flag("null", '0'), flag("interactive", 'p'), flag("no-run-if-empty", 'r'),
                            flag("show-limits"), flag("verbose", 't'), flag("exit", 'x'), flag("open-tty", 'o'),
                            flag("help"), flag("version"), value("arg-file", 'a'), value("delimiter", 'd'),
                            value("max-args", 'n'), value("max-chars", 's'), value("max-procs", 'P'),
                            value("process-slot-var")}},
               .wraps = Wrapper{.more_arguments = true}});
  // No grammar: find's expressions go to runs_find, find_writes and find_starts, which read the
  // words themselves.
  t.push_back({.names = {"find"}, .runs = runs_find, .writes = find_writes, .starts = find_starts});
  // The + ends env's options at the first operand. C, S and u take values, and split-string's
  // value is a word that runs_env has to split itself.
  t.push_back({.names = {"env"},
               .options = {"+C:iS:u:v0",
                           {flag("ignore-environment", 'i'), flag("null", '0'), value("unset", 'u'),
                            value("chdir", 'C'), value("split-string", 'S'), optional("block-signal"),
                            optional("default-signal"), optional("ignore-signal"), flag("list-signal-handling"),
                            flag("debug", 'v'), flag("help"), flag("version")}},
               .runs = runs_env});
}

// Tracers, debuggers, sandboxes and the other programs that run a command.
void add_runners(std::vector<CatalogEntry>& t) {
  // -o '|CMD' and -o '!CMD' pipe the trace into a shell command; otherwise the trace is a file.
  const Wrapper trace{.stops = {"help", "version"}, .roles = {{"output", Role::PipedCode}}};
  // strace and ltrace share the trace wrapper defined above and trace_longs. Only their letter
  // strings differ.
  t.push_back({.names = {"strace"},
               .options = {"+a:Ab:cCdDe:E:fFhiI:kno:O:p:P:qrs:S:tTu:U:vVwxX:yYzZ", trace_longs(), true},
               .wraps = trace});
  // Same wrapper and long options as strace, with ltrace's own letters.
  t.push_back({.names = {"ltrace"},
               .options = {"+a:A:bcCDe:fF:hiklL:n:o:p:rsStTu:Vw:x:", trace_longs(), true},
               .wraps = trace});
  // perf [--no-pager] stat|record|trace|ftrace [OPTIONS] COMMAND: --pre and --post run a command
  // through the shell before and after the measured one.
  t.push_back(
      {.names = {"perf"},
       .options = perf_options(),
       .wraps = Wrapper{.stops = {"help"},
                        .roles = {{"pre", Role::PosixCode}, {"post", Role::PosixCode}, {"output", Role::Written}}},
       .runs = runs_perf,
       .writes = perf_writes});
  // No grammar: runs_valgrind and valgrind_writes handle the tool options and the program after
  // them.
  t.push_back({.names = {"valgrind"}, .runs = runs_valgrind, .writes = valgrind_writes});
  // No grammar: runs_gdb reads every word.
  t.push_back({.names = {"gdb"}, .runs = runs_gdb});
  // vim's family: -c, --cmd and +CMD are ex commands; a session file (-S), nvim's Lua script (-l)
  // and what the remote options send another editor are not read. Its keys come from standard
  // input (runs_vim).
  std::vector<OptionRole> vim_roles = {{"c", Role::EditorCommand}, {"cmd", Role::EditorCommand}, {"S", Role::Unreadable}};
  // Every remote form, flag or value, is marked Unreadable.
  for (std::string_view remote : {"remote", "remote-silent", "remote-wait", "remote-wait-silent", "remote-tab",
                                  "remote-tab-silent", "remote-tab-wait", "remote-tab-wait-silent", "remote-send",
                                  "remote-expr"}) {
    vim_roles.push_back({remote, Role::Unreadable});
  }
  // w, W and i are the letters whose values are written, and startuptime and log are the long
  // names. The vim and nvim rows both use this list.
  const std::vector<std::string_view> vim_written = {"w", "W", "i", "startuptime", "log"};
  // One row for the four names, with vim's letters, in which l is a bare flag.
  t.push_back({.names = {"vim", "vi", "ex", "view"},
               .options = vim_options("AbCc:dDeEfFgHhi:lLmMnNo::O::p::qrRsSt:T:u:U:vV::w:W:xXyZ"),
               .runs = runs_vim,
               .written = vim_written,
               .option_roles = vim_roles});
  // vim_roles holds no l entry when the vim row is built, so only the nvim row gets this role.
  // nvim's letters give l a required value (l:), where vim's do not.
  vim_roles.push_back({"l", Role::Unreadable});
  // Same handler, written list and long options as vim, with nvim's letters and the extra l role.
  t.push_back({.names = {"nvim"},
               .options = vim_options("bc:dDeEhi:l:LmMnNo::O::p::qrRsSt:u:vV::w:W:xZ"),
               .runs = runs_vim,
               .written = vim_written,
               .option_roles = vim_roles});
  // less: what it reads; its commands (+CMD, a lesskey file) are not read here, and -o writes a
  // log of what it shows.
  t.push_back({.names = {"less"},
               .options = {"aABcCdeEfFgGiIJKLmMnNqQrRsSuUVwWX~b:D:h:j:k:o:O:p:P:t:T:x:y:z:#:",
                           {value("log-file", 'o'), value("LOG-FILE", 'O'), value("lesskey-file", 'k'),
                            value("lesskey-src"), value("lesskey-content"), value("pattern", 'p'),
                            value("prompt", 'P'), value("tag", 't'), value("tag-file", 'T'), value("tabs", 'x')}},
               .runs = runs_pager,
               .written = {"log-file", "LOG-FILE"},
               .words = WordRole::Walled,
               .option_roles = {{"lesskey-file", Role::Unreadable},
                                {"lesskey-src", Role::Unreadable},
                                {"lesskey-content", Role::Unreadable}}});
  // tmux [-S SOCKET] [-L NAME] … COMMAND [ARGUMENTS] [; COMMAND …]: the commands that start a
  // shell command in a pane, or type keys into one (runs_tmux).
  t.push_back({.names = {"tmux"}, .options = {"+2CDhlNuvVc:f:L:S:T:", {}}, .runs = runs_tmux});
  // Letters only, with the third Grammar member true. stops names the letter k.
  t.push_back({.names = {"ssh-agent"}, .options = {"+a:cDdE:kO:P:st:", {}, true}, .wraps = Wrapper{.stops = {"k"}}});
  // The two bus programs get separate rows with one shared grammar, and each marks dbus-daemon
  // Unreadable.
  for (std::string_view name : {"dbus-run-session", "dbus-launch"}) {
    // --dbus-daemon: a program of its own choosing as the bus.
    t.push_back({.names = {name},
                 .options = {"+",
                             {value("config-file"), value("dbus-daemon"), value("autolaunch"), flag("help"),
                              flag("version"), flag("sh-syntax"), flag("csh-syntax"), flag("auto-syntax"),
                              flag("binary-syntax"), flag("close-stderr"), flag("exit-with-session"),
                              flag("exit-with-x11")},
                             true},
                 .wraps = Wrapper{.roles = {{"dbus-daemon", Role::Unreadable}}}});
  }
  // e, f, n, p, s and w take values. stops names help, the only option that makes it run no
  // command.
  t.push_back({.names = {"xvfb-run"},
               .options = {"+ae:f:hn:lp:s:w:",
                           {flag("auto-servernum", 'a'), value("error-file", 'e'), value("auth-file", 'f'),
                            flag("help", 'h'), value("server-num", 'n'), flag("listen-tcp", 'l'),
                            value("xauth-protocol", 'p'), value("server-args", 's'), value("wait", 'w')},
                           true},
               .wraps = Wrapper{.stops = {"help"}}});
  // faketime [-m] [-f] [--exclude-monitoring] [--date-prog PROG] TIMESTAMP PROGRAM [ARGS]
  t.push_back({.names = {"faketime"},
               .options = {"+mfh", {flag("exclude-monitoring"), flag("disable-shm"), value("date-prog"),
                                    flag("help", 'h'), flag("version")}, true},
               .wraps = Wrapper{.stops = {"help", "version"}, .roles = {{"date-prog", Role::Unreadable}}, .skip = 1}});
  // No grammar: runs_sandbox_words handles firejail's words.
  t.push_back({.names = {"firejail"}, .runs = runs_sandbox_words});
  // No grammar: runs_bwrap handles bwrap's words.
  t.push_back({.names = {"bwrap"}, .runs = runs_bwrap});
  // The unit runs in / (or the user's home) unless told to stay: its relative paths are not ours.
  t.push_back({.names = {"systemd-run"},
               .options = systemd_run_options(),
               .wraps = Wrapper{.stops = {"help", "version"},
                                // A unit's properties hold commands of their own (ExecStartPre=…).
                                .roles = {{"working-directory", Role::Unreadable},
                                          {"host", Role::Unreadable},
                                          {"machine", Role::Unreadable},
                                          {"property", Role::Unreadable},
                                          {"timer-property", Role::Unreadable},
                                          {"path-property", Role::Unreadable},
                                          {"socket-property", Role::Unreadable}},
                                .stays_with = "same-dir",
                                .shell = true,
                                .shell_with = {"shell"}}});
  // Two rows with one grammar that unites both programs' options: what, who, why and mode, which
  // belong to systemd-inhibit, sit beside identifier, priority and level-prefix, which belong to
  // systemd-cat.
  for (std::string_view name : {"systemd-inhibit", "systemd-cat"}) {
    t.push_back({.names = {name},
                 .options = {"+t:p:h",
                             {value("what"), value("who"), value("why"), value("mode"), value("identifier", 't'),
                              value("priority", 'p'), value("stderr-priority"), value("level-prefix"),
                              value("namespace"), flag("list"), flag("no-pager"), flag("no-legend"),
                              flag("help", 'h'), flag("version")},
                             true},
                 .wraps = Wrapper{.stops = {"list", "help", "version"}}});
  }
  // u, p, a and P take values. shell_with names shell, a long-only flag, and the row also sets
  // shell.
  t.push_back({.names = {"torsocks"},
               .options = {"+u:p:a:P:idqh6",
                           {value("user", 'u'), value("pass", 'p'), value("address", 'a'), value("port", 'P'),
                            flag("isolate", 'i'), flag("debug", 'd'), flag("quiet", 'q'), flag("help", 'h'),
                            flag("version"), flag("shell")},
                           true},
               .wraps = Wrapper{.stops = {"help", "version"}, .shell = true, .shell_with = {"shell"}}});
  // Two names, two rows, each a plain wrapper, where f takes the configuration file as its value.
  for (std::string_view name : {"proxychains", "proxychains4"}) {
    t.push_back({.names = {name}, .options = {"+qf:h", {}, true}, .wraps = Wrapper{}});
  }
  // Most letters take a value. stops names show, hardware and help, the options listed as ending
  // the wrapping.
  t.push_back({.names = {"numactl"},
               .options = {"+i:w:N:m:C:p:P:b:lL:asHh",
                           {flag("help", 'h'), flag("show", 's'), flag("hardware", 'H'), flag("localalloc", 'l'),
                            flag("all", 'a'), value("length", 'L'), flag("version"), value("interleave", 'i'),
                            value("weighted-interleave", 'w'), value("cpunodebind", 'N'), value("membind", 'm'),
                            value("physcpubind", 'C'), value("preferred", 'p'), value("preferred-many", 'P'),
                            value("balancing", 'b')},
                           true},
               .wraps = Wrapper{.stops = {"show", "hardware", "help"}}});
  // Without --keep-cwd the program runs in root's home, where our relative paths mean nothing.
  t.push_back({.names = {"pkexec"},
               .options = {"+", {value("user"), flag("disable-internal-agent"), flag("keep-cwd"), flag("help"),
                                 flag("version")}, true},
               .wraps = Wrapper{.stops = {"help", "version"}, .stays_with = "keep-cwd", .shell = true}});
  // Plain wrapper with three flag letters.
  t.push_back({.names = {"chronic"}, .options = {"+evE", {}, true}, .wraps = Wrapper{}});
  // Plain wrapper whose only letter is the flag n.
  t.push_back({.names = {"ifne"}, .options = {"+n", {}, true}, .wraps = Wrapper{}});
  // The lock file it runs the command under, made when missing.
  t.push_back({.names = {"lckdo"},
               .options = {"+wW:q", {}, true},
               .wraps = Wrapper{.skip = 1},
               .operands_written = true,
               .only_first_written = true});
  // g takes the controllers and path as its value, while sticky is long-only. stops names help.
  t.push_back({.names = {"cgexec"},
               .options = {"+g:h", {flag("sticky"), flag("help", 'h')}, true},
               .wraps = Wrapper{.stops = {"help"}}});
  // Each name gets its own row, handled by runs_command_word.
  for (std::string_view name : {"ccache", "distcc"}) t.push_back({.names = {name}, .runs = runs_command_word});
}

// The shells and bash's builtins.
void add_shells(std::vector<CatalogEntry>& t) {
  // shell is set on the row itself, not inside a Wrapper, and runs_shell handles the words of each
  // of the seven names.
  t.push_back({.names = {"bash", "sh", "zsh", "dash", "ksh", "mksh", "ash"}, .runs = runs_shell, .shell = true});
  // Two rows sharing one letter string, in which o, A, G, W, F, C, X, P, S and V take values.
  for (std::string_view name : {"compgen", "complete"}) {
    t.push_back({.names = {name}, .options = {"abcdefgjksuvprDEIo:A:G:W:F:C:X:P:S:V:", {}}, .runs = runs_completion});
  }
  // d, u, n, O, C, c and s take values and t is a flag. runs_mapfile reads the array name and the
  // callback.
  t.push_back({.names = {"mapfile", "readarray"}, .options = {"d:u:n:O:tC:c:s:", {}}, .runs = runs_mapfile});
  // p takes the path, and d, l, r and t are flags.
  t.push_back({.names = {"hash"}, .options = {"dlp:rt", {}}, .runs = runs_hash});
  // The only letter is p. runs_alias reads the name=value words.
  t.push_back({.names = {"alias"}, .options = {"p", {}}, .runs = runs_alias});
  // runs_unseen is set for eval and let, the two builtins whose words become code or arithmetic
  // only when the line runs.
  t.push_back({.names = {"eval"}, .runs = runs_eval, .runs_unseen = true});
  // No grammar: runs_trap reads the action string and the signal names.
  t.push_back({.names = {"trap"}, .runs = runs_trap});
  // Same as eval: runs_unseen set, and runs_let reads the words.
  t.push_back({.names = {"let"}, .runs = runs_let, .runs_unseen = true});
  // They set or read shell variables and options only.
  t.push_back({.names = {"declare", "typeset", "local", "readonly", "export"}, .runs = runs_declare,
               .words = WordRole::Read});
  // Its words are read as names, the same role the declare family has.
  t.push_back({.names = {"printenv"}, .runs = runs_printenv, .words = WordRole::Read});
  // f takes a file as its value, and Skip is set as the role of its other words.
  t.push_back({.names = {"enable"}, .options = {"adnpsf:", {}}, .runs = runs_enable, .words = WordRole::Skip});
  // Letters only, and Skip is set for the option names it is given.
  t.push_back({.names = {"shopt"}, .options = {"opqsu", {}}, .runs = runs_shopt, .words = WordRole::Skip});
  // No grammar: runs_ps reads every word.
  t.push_back({.names = {"ps"}, .runs = runs_ps});
  // runs_set takes the words, and Read is set as their role.
  t.push_back({.names = {"set"}, .runs = runs_set, .words = WordRole::Read});
  t.push_back({.names = {"printf"}, .runs = runs_printf, .words = WordRole::Read});
  t.push_back({.names = {"read"}, .runs = runs_read, .words = WordRole::Read});
  t.push_back({.names = {"unset"}, .runs = runs_unset, .words = WordRole::Read});
  // test and [ share one row, with Skip as their words' role. runs_test reads the expression.
  t.push_back({.names = {"test", "["}, .runs = runs_test, .words = WordRole::Skip});
  // `source FILE`: the shell reads FILE as commands.
  t.push_back({.names = {"source", "."}, .runs = runs_source, .sources = true});
  // The home directory, where `cd` alone goes, is no name of the project's.
  t.push_back({.names = {"cd"}, .data_operands = true, .directory_target = directory_target, .home_operand = true});
  // Same as cd: home_operand set, with directory_target working out the target.
  t.push_back({.names = {"pushd"}, .data_operands = true, .directory_target = directory_target, .home_operand = true});
  // popd sets no home_operand, and its target comes from stack_target instead of directory_target.
  t.push_back({.names = {"popd"}, .data_operands = true, .directory_target = stack_target});
}

// Programs that write files: their operands, option values, or a grammar of their own.
void add_writers(std::vector<CatalogEntry>& t) {
  // An empty letter string with three long-only options. operands_written makes every operand a
  // file tee writes.
  t.push_back({.names = {"tee"},
               .options = {"", {optional("output-error"), flag("append"), flag("ignore-interrupts")}},
               .operands_written = true,
               .data_operands = true});
  // cp alone among the copy programs adds copy_word_roles and copy_trees to the shared grammar and
  // copy_writes.
  t.push_back({.names = {"cp"},
               .options = copy_options("S:t:"),
               .writes = copy_writes,
               .word_roles = copy_word_roles,
               .trees = copy_trees,
               .data_operands = true});
  // mv shares cp's grammar and copy_writes but sets no word_roles and no trees.
  t.push_back({.names = {"mv"}, .options = copy_options("S:t:"), .writes = copy_writes, .data_operands = true});
  // install's letters add g, m and o for group, mode and owner, and strip-program is marked
  // Command.
  t.push_back({.names = {"install"},
               .options = copy_options("g:m:o:S:t:"),
               .writes = copy_writes,
               .data_operands = true,
               .option_roles = {{"strip-program", Role::Command}}});
  // Its own long list, with the same copy_writes as cp and mv. S and t take the suffix and the
  // target directory.
  t.push_back({.names = {"ln"},
               .options = {"S:t:",
                           {value("target-directory"), value("suffix"), optional("backup"), flag("force"),
                            flag("symbolic"), flag("verbose"), flag("interactive"), flag("no-target-directory"),
                            flag("no-dereference"), flag("logical"), flag("physical"), flag("relative"),
                            flag("directory")}},
               .writes = copy_writes,
               .data_operands = true});
  // No grammar: link_writes names the new link among its two operands.
  t.push_back({.names = {"link"}, .writes = link_writes, .data_operands = true});
  // No grammar: dd's words are key=value pairs that dd_writes reads.
  t.push_back({.names = {"dd"}, .writes = dd_writes, .data_operands = true});
  // s and r take the size and the reference file, and every operand is written.
  t.push_back({.names = {"truncate"},
               .options = {"s:r:", {value("size"), value("reference"), flag("no-create"), flag("io-blocks")}},
               .operands_written = true,
               .data_operands = true});
  // d, r and t take values. Every operand is written, whether touch creates the file or only
  // stamps it.
  t.push_back({.names = {"touch"},
               .options = {"d:r:t:", {value("date"), value("reference"), value("time"), flag("no-create"),
                                      flag("no-dereference")}},
               .operands_written = true,
               .data_operands = true});
  // m takes the mode as its value, and every operand is a directory made.
  t.push_back({.names = {"mkdir"},
               .options = {"m:", {value("mode"), optional("context"), flag("parents"), flag("verbose")}},
               .operands_written = true,
               .data_operands = true});
  // Every operand of mkfifo is a FIFO it creates.
  t.push_back({.names = {"mkfifo"}, .options = mode_options(), .operands_written = true, .data_operands = true});
  // only_first_written keeps the write to the first operand, the name of the node. For mknod NAME
  // c 1 3 only NAME is written, and the type and numbers are not.
  t.push_back({.names = {"mknod"},
               .options = mode_options(),
               .operands_written = true,
               .only_first_written = true,
               .data_operands = true});
  // Three rows with one grammar, each writing (removing) every operand. Any of r, R or recursive
  // makes tree_with apply.
  for (std::string_view name : {"rm", "rmdir", "unlink"}) {
    t.push_back({.names = {name},
                 .options = remove_options(""),
                 .operands_written = true,
                 .tree_with = {"r", "R", "recursive"},
                 .data_operands = true});
  }
  // The remove grammar with shred's n: and s: letters, and the same tree_with as rm.
  t.push_back({.names = {"shred"},
               .options = remove_options("n:s:"),
               .operands_written = true,
               .tree_with = {"r", "R", "recursive"},
               .data_operands = true});
  // Its output, and its temporary files in -T DIR.
  t.push_back({.names = {"sort"},
               .options = {"k:t:S:T:o:",
                           {value("key"), value("field-separator"), value("buffer-size"), value("temporary-directory"),
                            value("output"), value("files0-from"), value("batch-size"), value("compress-program"),
                            value("random-source"), value("sort"), value("parallel")}},
               .written = {"o", "output", "T", "temporary-directory"},
               .words = WordRole::Read,
                .lists_with = {"files0-from"},
                .reads_contents = true,
                .option_roles = {{"compress-program", Role::Command}}});
  // Its second operand is its output.
  t.push_back({.names = {"uniq"},
               .options = {"f:s:w:",
                           {value("skip-fields"), value("skip-chars"), value("check-chars"), optional("all-repeated"),
                            optional("group"), flag("count"), flag("repeated"), flag("ignore-case"), flag("unique"),
                            flag("zero-terminated")}},
               .operands_written = true,
               .first_written = 1,
               .only_first_written = true,
               .data_operands = true});
  // a, b, C, l, n and t take values. split_writes names the output pieces from the prefix operand,
  // and filter is marked BashCode.
  t.push_back({.names = {"split"},
               .options = {"a:b:C:l:n:t:",
                           {value("suffix-length"), value("additional-suffix"), value("bytes"), value("line-bytes"),
                            value("lines"), value("number"), value("separator"), value("filter"),
                            optional("numeric-suffixes"), optional("hex-suffixes"), flag("elide-empty-files"),
                            flag("unbuffered"), flag("verbose")}},
               .writes = split_writes,
               .data_operands = true,
               .option_roles = {{"filter", Role::BashCode}}});  // run by $SHELL -c
  // The initializer list's vectors are const, so each names is a fresh copy of one family's list,
  // and the std::move below moves that copy, never the list itself.
  for (std::vector<std::string_view> names : {std::vector<std::string_view>{"gzip", "gunzip"},
                                              std::vector<std::string_view>{"bzip2", "bunzip2"},
                                              std::vector<std::string_view>{"xz", "unxz", "lzma", "unlzma"}}) {
    // One row for each family, with every name in it sharing the compressor grammar,
    // compressor_writes and lists_with.
    t.push_back({.names = std::move(names),
                 .options = compressor_options(),
                 .writes = compressor_writes,
                 .lists_with = {"files", "files0"},
                 .data_operands = true});
  }
  // Its long list has no short_name, so the letters B to z parse only by letter. patch_writes
  // works out which files are changed.
  t.push_back({.names = {"patch"},
               .options = {"B:d:D:F:g:i:o:p:r:V:Y:z:",
                           {value("prefix"), value("directory"), value("ifdef"), value("fuzz"), value("get"),
                            value("input"), value("output"), value("strip"), value("reject-file"),
                            value("version-control"), value("basename-prefix"), value("suffix"),
                            value("quoting-style"), value("reject-format"), value("read-only"), optional("merge"),
                            flag("backup"), flag("dry-run"), flag("forward"), flag("reverse"), flag("batch"),
                            flag("force"), flag("silent"), flag("quiet"), flag("posix"), flag("binary"),
                            flag("follow-symlinks"), flag("remove-empty-files"), flag("backup-if-mismatch"),
                            flag("no-backup-if-mismatch"), flag("verbose"), flag("unified"), flag("context"),
                            flag("normal"), flag("ed"), flag("set-utc"), flag("set-time"), flag("ignore-whitespace")}},
               .writes = patch_writes});
  // Letters and long names are not tied here either. mount_writes reads the target from the
  // operands or from target.
  t.push_back({.names = {"mount"},
               .options = {"t:o:O:L:U:T:N:X:",
                           {value("types"), value("options"), value("test-opts"), value("label"), value("uuid"),
                            value("fstab"), value("namespace"), value("source"), value("target"),
                            value("target-prefix"), value("mkdir"), flag("bind"), flag("rbind"), flag("move"),
                            flag("all"), flag("fake"), flag("read-only"), flag("rw")}},
               .writes = mount_writes});
  // sqlite_writes, sqlite_word_roles and sqlite_operands handle the database file and the SQL
  // given as words.
  t.push_back({.names = {"sqlite3"}, .writes = sqlite_writes, .word_roles = sqlite_word_roles,
               .operands = sqlite_operands});
  // file -C compiles the magic file into NAME.mgc here.
  t.push_back({.names = {"file"}, .writes = magic_writes, .words = WordRole::Read});
  // Each of the four gets its own row with only data_operands set.
  for (std::string_view name : {"chmod", "chown", "chgrp", "kill"}) {
    t.push_back({.names = {name}, .data_operands = true});
  }
}

// Archivers, text processors, searches, downloads, git and the project's own tools.
void add_readers(std::vector<CatalogEntry>& t) {
  // No grammar: tar's bundled letters and long options are handled by runs_tar, tar_writes,
  // tar_word_roles and tar_trees.
  t.push_back({.names = {"tar"}, .runs = runs_tar, .writes = tar_writes, .word_roles = tar_word_roles,
               .trees = tar_trees});
  // Like tar, zip has its own handlers for each role, and it also sets data_operands.
  t.push_back({.names = {"zip"}, .runs = runs_zip, .writes = zip_writes, .word_roles = zip_word_roles,
               .trees = zip_trees, .data_operands = true});
  // Only unzip_writes and data_operands are set.
  t.push_back({.names = {"unzip"}, .writes = unzip_writes, .data_operands = true});
  // Three names with nothing but seven_zip_trees set.
  t.push_back({.names = {"7z", "7za", "7zr"}, .trees = seven_zip_trees});
  // A remote archive is reached through a program of the caller's choosing.
  t.push_back({.names = {"cpio"},
               .options = {"C:D:E:F:H:I:M:O:R:",
                           {value("file", 'F'), value("format", 'H'), value("directory", 'D'),
                            value("pattern-file", 'E'), value("message", 'M'), value("owner", 'R'),
                            value("io-size", 'C'), value("block-size"), value("rsh-command")}},
               .trees = cpio_trees,
               .option_roles = {{"rsh-command", Role::Unreadable}}});
  // i:: makes the in-place suffix optional, the same as optional("in-place"), and e and f take the
  // script or script file. sed_writes and sed_word_roles read them.
  t.push_back({.names = {"sed"},
               .options = {"e:f:l:i::",
                           {value("expression"), value("file"), value("line-length"), optional("in-place"),
                            flag("quiet"), flag("silent"), flag("regexp-extended"), flag("separate"),
                            flag("null-data"), flag("unbuffered"), flag("posix"), flag("sandbox"), flag("debug"),
                            flag("follow-symlinks")}},
               .writes = sed_writes,
               .word_roles = sed_word_roles,
               .reads_contents = true});
  // No grammar: awk_writes and awk_word_roles find the program text and the redirections inside
  // it.
  t.push_back({.names = {"awk", "gawk", "mawk", "nawk"},
               .writes = awk_writes,
               .word_roles = awk_word_roles,
               .reads_contents = true});
  // Only perl_writes is set.
  t.push_back({.names = {"perl"}, .writes = perl_writes});
  // The three share grep_options and grep_trees, with Read as their words' role and reads_contents
  // set.
  t.push_back({.names = {"grep", "egrep", "fgrep"}, .options = grep_options(), .words = WordRole::Read,
               .trees = grep_trees, .reads_contents = true});
  // Same grammar and trees as grep, but rgrep sets no words role and no reads_contents.
  t.push_back({.names = {"rgrep"}, .options = grep_options(), .trees = grep_trees});
  // pattern_with lists e, f, regexp, file and files. files is a flag in this grammar, while the
  // other four take values.
  t.push_back({.names = {"rg"},
               .options = {"A:B:C:E:e:f:g:j:M:m:d:r:t:T:",
                           {value("after-context"), value("before-context"), value("context"), value("encoding"),
                            value("regexp"), value("file"), value("glob"), value("iglob"), value("threads"),
                            value("max-columns"), value("max-count"), value("max-depth"), value("maxdepth"),
                            value("max-filesize"), value("replace"), value("type"), value("type-not"),
                            value("type-add"), value("type-clear"), value("colors"), value("color"),
                            value("context-separator"), value("field-context-separator"),
                            value("field-match-separator"), value("path-separator"), value("dfa-size-limit"),
                            value("regex-size-limit"), value("engine"), value("ignore-file"), value("pre"),
                            value("pre-glob"), value("sort"), value("sortr"), value("hostname-bin"),
                            value("hyperlink-format"), value("generate"), flag("files")}},
               .searches = true,
               .pattern_with = {"e", "f", "regexp", "file", "files"},
               // Run with a file's path (or nothing) added.
               .option_roles = {{"pre", Role::Command}, {"hostname-bin", Role::Command}}});
  // pattern_with names match alone, and pager is marked PosixCode.
  t.push_back({.names = {"ag", "ack", "ack-grep"},
               .options = {"A:B:C:G:g:m:p:W:",
                           {value("after"), value("before"), value("context"), value("file-search-regex"),
                            value("max-count"), value("path-to-ignore"), value("ignore"), value("ignore-dir"),
                            value("depth"), value("pager"), value("width"), value("type"), value("match"),
                            value("ignore-file"), value("type-add"), value("type-set"), value("type-del"),
                            value("output")}},
               .searches = true,
               .pattern_with = {"match"},
               .option_roles = {{"pager", Role::PosixCode}}});
  // Long names and letters are not tied here. curl_writes works out which of output, dump-header,
  // cookie-jar and the others are written.
  t.push_back({.names = {"curl"},
               .options = {"A:b:c:C:d:D:e:E:F:H:K:m:o:P:Q:r:T:u:U:w:x:X:y:Y:z:",
                           {value("output"), value("dump-header"), value("cookie-jar"), value("output-dir"),
                            value("url"), value("data"), value("header"), value("request"), value("user"),
                            value("user-agent"), value("referer"), value("cookie"), value("form"),
                            value("upload-file"), value("write-out"), value("proxy"), value("max-time"),
                            value("range"), value("cert"), value("config"), value("continue-at"), value("trace"),
                            value("trace-ascii"), value("stderr"), value("libcurl"), value("connect-timeout"),
                            value("retry"), value("data-raw"), value("data-binary"), value("data-urlencode"),
                            value("json"), value("oauth2-bearer"), value("resolve"), value("cacert"),
                            flag("remote-name"), flag("remote-name-all"), flag("remote-header-name"),
                            flag("location"), flag("silent"), flag("show-error"), flag("fail"), flag("insecure"),
                            flag("create-dirs")}},
               .writes = curl_writes,
               .data_operands = true});
  // O, o and a carry the output document, the log and the appended log as values. wget_writes
  // reads them, and use-askpass is marked Command.
  t.push_back({.names = {"wget"},
               .options = {"O:o:a:P:e:i:B:t:T:w:Q:U:Y:l:A:R:",
                           {value("output-document"), value("output-file"), value("append-output"),
                            value("directory-prefix"), value("execute"), value("input-file"), value("base"),
                            value("tries"), value("timeout"), value("wait"), value("quota"), value("user-agent"),
                            value("level"), value("accept"), value("reject"), value("header"), value("post-data"),
                            value("user"), value("password"), value("use-askpass"), flag("recursive"),
                            flag("mirror"), flag("no-directories"), flag("quiet"), flag("continue")}},
               .writes = wget_writes,
               .data_operands = true,
               .option_roles = {{"use-askpass", Role::Command}}});
  // The remote shell it connects through, and the command that shell runs there.
  t.push_back({.names = {"rsync"},
               .options = rsync_options(),
               .writes = rsync_writes,
               .trees = remote_copy_trees,
               .lists_with = {"files-from"},
               .option_roles = {{"rsh", Role::Command}, {"rsync-path", Role::Command}}});
  // (scp knows no long option: one it is given keeps its dashes in its name.) -S and -D name the
  // program it connects through.
  t.push_back({.names = {"scp"},
               .options = {"c:D:F:i:J:l:o:P:S:X:", {}},
               .runs = runs_ssh,
               .trees = remote_copy_trees,
               .lists_with = {"--files-from"},
               .option_roles = {{"S", Role::Command}, {"D", Role::Command}, {"F", Role::Unreadable}}});
  // ssh HOST [COMMAND]: the command runs on the host; its -o settings and a configuration file
  // may run commands here. -E appends its log to a file.
  t.push_back({.names = {"ssh"},
               .options = {"+46AaCfGgKkMNnqsTtVvXxYyB:b:c:D:E:e:F:I:i:J:L:l:m:O:o:P:p:Q:R:S:W:w:", {}},
               .runs = runs_ssh,
               .written = {"E"},
               .option_roles = {{"F", Role::Unreadable}, {"I", Role::Unreadable}}});
  // The pager and browser it runs through the shell; a configuration file may name others.
  t.push_back({.names = {"man"},
               .options = {"C:dDfkKwWlL:m:M:S:s:e:iIauP:r:7E:p:tT::H::X::ZhV",
                           {value("config-file", 'C'), value("pager", 'P'), optional("html", 'H'),
                            value("prompt", 'r'), value("preprocessor", 'p'), value("manpath", 'M'),
                            value("locale", 'L'), value("systems", 'm'), value("sections", 'S'),
                            value("extension", 'e'), value("encoding", 'E'), value("recode", 'R'),
                            optional("troff-device", 'T'), optional("debug", 'd'), optional("warnings")}},
               .data_operands = true,
               .option_roles = {{"pager", Role::PosixCode}, {"html", Role::PosixCode},
                                {"config-file", Role::Unreadable}}});
  // No grammar: git's subcommands go to git_writes, git_word_roles, git_trees and git_operands.
  t.push_back({.names = {"git"},
               .writes = git_writes,
               .word_roles = git_word_roles,
               .trees = git_trees,
               .operands = git_operands});
  // kelo_word_roles reads its words, and runs_venv_kelo is its venv_program.
  t.push_back(
      {.names = {"kelo"}, .word_roles = kelo_word_roles, .venv_program = runs_venv_kelo, .data_operands = true});
  // The two names match directly, and is_versioned_python catches the other python names.
  // runs_venv_python is their venv_program.
  t.push_back({.names = {"python", "python3"}, .named = is_versioned_python, .venv_program = runs_venv_python});
  // Only pytest_operands is set, for both names.
  t.push_back({.names = {"pytest", "py.test"}, .operands = pytest_operands});
}

// Programs known only to read the files their words name (wrappers are not here: each command
// they run is judged on its own, their own words as any other's), and those that tell about a
// file without reading what it holds.
void add_plain_readers(std::vector<CatalogEntry>& t) {
  // One row for every name, with Read as their words' role and reads_contents set.
  t.push_back({.names = {"cat", "tac", "head", "tail", "cmp", "base64", "base32", "md5sum", "sha1sum", "sha224sum", "sha256sum",
                         "sha384sum", "sha512sum", "b2sum", "cksum", "sum", "od", "hexdump", "strings", "nl", "cut",
                         "paste", "join", "comm", "fold", "fmt", "expand", "unexpand", "rev", "column", "jq", "zcat",
                         "bzcat", "xzcat"},
               .words = WordRole::Read,
               .reads_contents = true});
  // Letters and long names are tied for each flag here. files0-from, named in lists_with, takes a
  // file that lists the inputs.
  t.push_back({.names = {"wc"},
               .options = {"cmlLw",
                           {flag("bytes", 'c'), flag("chars", 'm'), flag("lines", 'l'), flag("max-line-length", 'L'),
                            flag("words", 'w'), value("files0-from"), value("total")}},
               .words = WordRole::Read,
               .lists_with = {"files0-from"},
               .reads_contents = true});
  // -r compares whole trees.
  t.push_back({.names = {"diff"},
               .options = {"C:D:F:I:L:S:U:W:x:X:",
                           {value("ifdef", 'D'), value("show-function-line", 'F'),
                            value("ignore-matching-lines", 'I'), value("label", 'L'), value("starting-file", 'S'),
                            value("width", 'W'), value("exclude", 'x'), value("exclude-from", 'X'),
                            optional("context"), optional("unified"), optional("color"), value("from-file"),
                            value("to-file"), value("tabsize"), value("palette"), value("line-format"),
                            value("horizon-lines"), flag("recursive", 'r'), flag("new-file", 'N')}},
               .words = WordRole::Read,
               .trees = diff_trees,
               .reads_contents = true});
  // Their words name no file they read (a word naming the secrets asks all the same).
  t.push_back({.names = {"du", "pwd", "echo", "true", "false", ":", "tr", "type", "which", "whoami", "id", "uname",
                         "date", "nproc", "sleep", "shift", "return", "exit", "break", "continue", "wait"},
               .words = WordRole::Read});
  // Skip is set as the role of these programs' words.
  t.push_back({.names = {"ls", "dir", "vdir", "stat", "realpath", "readlink", "basename", "dirname"},
               .words = WordRole::Skip});
}

}  // namespace

// The lambda runs once, on the first call. C++ runs a function-local static's initialization on
// one thread while any concurrent callers wait, and every later call returns the same vector.
const std::vector<CatalogEntry>& programs() {
  static const std::vector<CatalogEntry> table = [] {
    // The add_* calls append in this order, so the rows appear with the wrappers first and the
    // plain readers last.
    std::vector<CatalogEntry> t;
    add_wrappers(t);
    add_more_wrappers(t);
    add_runners(t);
    add_shells(t);
    add_writers(t);
    add_readers(t);
    add_plain_readers(t);
    // t is returned by value into the static, and the table is never changed after this.
    return t;
  }();
  return table;
}

}  // namespace kelo::shell
