#include "runtime/executor/arguments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/syntax.hpp"

namespace kelo::runtime {

namespace {

constexpr std::string_view kOpen = "${args.";

struct Match {
  std::size_t length;
  const std::string* value;
};

// The placeholder at `i` when its name is in `args`.
std::optional<Match> match_at(std::string_view tpl, std::size_t i, const ToolArgs& args) {
  if (tpl.compare(i, kOpen.size(), kOpen) != 0) return std::nullopt;
  std::size_t close = tpl.find('}', i + kOpen.size());
  if (close == std::string_view::npos || close == i + kOpen.size()) return std::nullopt;
  auto it = args.find(tpl.substr(i + kOpen.size(), close - i - kOpen.size()));
  if (it == args.end()) return std::nullopt;
  return Match{close + 1 - i, &it->second};
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

ToolArgs parse_tool_arguments(std::string_view arguments) {
  ToolArgs out;
  auto v = json::parse(arguments);
  if (!v || !v->is_object()) return out;
  for (const auto& [k, m] : *v->as_object()) {
    if (const std::string* s = m.as_string())
      out.emplace(k, *s);
    else
      out.emplace(k, json::to_compact(m));
  }
  return out;
}

namespace {

using shell::Dialect;
using shell::Part;
using shell::Word;

constexpr std::size_t npos = std::string_view::npos;

// Characters that no shell reading treats specially: such a value is safe wherever it lands.
bool is_plain_value(std::string_view v) {
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ',' || c == ':' || c == '/' || c == '@' || c == '%' || c == '+' || c == '=' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// A decimal integer the shell's arithmetic reads as written (no leading zeros: those are octal).
bool is_plain_integer(std::string_view v) {
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  if (v.empty() || (v.size() > 1 && v[0] == '0')) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Where a value lands, one level of reading: the quoting of the text around it as the shell reads
// that text. A value inside a word that a shell reads again (`sh -c WORD`) has one level for the
// outer text and one for the inner.
struct Ctx {
  enum class K {
    Unquoted,
    Single,
    Double,
    Ansi,         // bash's $'…'
    HereDoc,      // a here-document body
    Comment,      // nothing reads it: the placeholder stays as written
    Arith,        // arithmetic: only a plain integer
    Plain,        // read again in a way not followed: only plain values
    AfterDollar,  // right after a `$` (it would become a parameter's name)
    Refuse,       // no value can stand here
    Backquote,    // one level of backquotes: the body is unescaped before it is read
  };
  K k = K::Unquoted;
  bool escaped_before = false;  // an unconsumed backslash stands right before the value
  bool in_double = false;       // Backquote and AfterDollar: inside double quotes
  bool param_word = false;      // Double: inside the word of a ${…}, where `}` ends it
  bool heredoc = false;         // AfterDollar: in a here-document body
  // HereDoc
  bool quoted = false;
  bool strip_tabs = false;
  std::string delimiter;
  std::string line_prefix;  // the body line before the value, as the shell will see it
  std::string line_suffix;  // and after it
  bool operator==(const Ctx&) const = default;
};

using Chain = std::vector<Ctx>;

Ctx ctx_of(Ctx::K k) {
  Ctx c;
  c.k = k;
  return c;
}

struct Marker {
  std::string text;           // the stand-in placed in the template
  std::string name;           // the argument's name
  const std::string* value;   // the argument's value
  std::string placeholder;    // the placeholder as written
  std::vector<Chain> chains;  // one per reading that reaches it
};

std::string single_body(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

// The text that, read in `ctx`, gives `s`; nothing when `s` cannot stand there. `innermost`: no
// shell reads this level's text again.
std::optional<std::string> escape_for(const Ctx& ctx, const std::string& s, bool innermost = true) {
  using K = Ctx::K;
  std::string out;
  switch (ctx.k) {
    case K::Unquoted:
      out = "'" + single_body(s) + "'";
      break;
    case K::Single:
      out = single_body(s);
      break;
    case K::Ansi:
      // Close bash's $'…', put the value in single quotes and open $'…' again. POSIX shells read
      // $'…' as `$` and single quotes, so there too the value stands in single quotes.
      out = "''" + single_body(s) + "'$'";
      break;
    case K::Double:
      for (char c : s) {
        if (c == '!') {
          // Interactive bash expands history at `!` even inside double quotes, and a backslash
          // there would stay in the text: close the quotes around a quoted `!`.
          out += "\"'!'\"";
          continue;
        }
        if (c == '"' || c == '\\' || c == '$' || c == '`' || (ctx.param_word && c == '}')) out += '\\';
        out += c;
      }
      break;
    case K::Backquote:
      for (char c : s) {
        if (c == '\\' || c == '$' || c == '`' || (ctx.in_double && c == '"')) out += '\\';
        out += c;
      }
      break;
    case K::HereDoc: {
      std::string body;
      if (ctx.quoted) {
        body = s;
      } else {
        for (char c : s) {
          if (c == '\\' || c == '$' || c == '`') body += '\\';
          body += c;
        }
      }
      // No line of the body may come out as the delimiter: that would end it early. Such a line
      // gets `$()` (which expands to nothing) before its first character, or, when the body is
      // taken literally, a leading space.
      // A backslash before the value that the shell removes with the line feed written after it
      // joins the value's first line to the text before it, without the backslash.
      const bool joins = ctx.escaped_before && !ctx.quoted && innermost;
      const std::string prefix = joins && !ctx.line_prefix.empty() ? ctx.line_prefix.substr(0, ctx.line_prefix.size() - 1)
                                                                   : ctx.line_prefix;
      std::string fixed;
      std::size_t start = 0;
      bool first = true;
      while (true) {
        const std::size_t eol = body.find('\n', start);
        const bool last = eol == npos;
        std::string line = body.substr(start, last ? npos : eol - start);
        std::string full = (first ? prefix : std::string()) + line + (last ? ctx.line_suffix : std::string());
        std::string_view cmp = full;
        if (ctx.strip_tabs) {
          while (!cmp.empty() && cmp.front() == '\t') cmp.remove_prefix(1);
        }
        if (cmp == ctx.delimiter) {
          std::size_t tabs = 0;
          if (ctx.strip_tabs) {
            while (tabs < line.size() && line[tabs] == '\t') ++tabs;
          }
          if (line.empty()) return std::nullopt;  // the template's own text around it forms the delimiter
          if (ctx.quoted) {
            if (!first || prefix.empty()) {
              line.insert(0, " ");
            } else {
              return std::nullopt;
            }
          } else {
            line.insert(tabs, "$()");
          }
        }
        fixed += line;
        if (last) break;
        fixed += '\n';
        start = eol + 1;
        first = false;
      }
      out = std::move(fixed);
      break;
    }
    case K::Comment:
      return s;
    case K::Arith:
      if (!is_plain_integer(s)) return std::nullopt;
      return s;
    case K::Plain:
      if (!is_plain_value(s)) return std::nullopt;
      return s;
    case K::AfterDollar:
      if (s.empty()) return s;
      if (ctx.heredoc) return std::nullopt;
      if (ctx.in_double) {
        Ctx d;
        d.k = K::Double;
        auto inner = escape_for(d, s);
        if (!inner) return std::nullopt;
        return "\"\"" + *inner;
      }
      return "''" + std::string("'") + single_body(s) + "'";
    case K::Refuse:
      return std::nullopt;
  }
  if (ctx.escaped_before && !(ctx.k == K::HereDoc && ctx.quoted)) {
    // A backslash stands right before the value and would pair with its first byte.
    if (ctx.k == K::Ansi) {
      out.insert(0, "\\");  // completed to an escaped backslash
    } else if (ctx.k == K::Unquoted || (innermost && ctx.k != K::Backquote)) {
      // A backslash-newline pair is removed by the shell, which leaves the value intact (an
      // unquoted backslash never reaches the word's value anyway).
      out.insert(0, "\n");
    } else if (!out.empty() && (out[0] == '\\' || out[0] == '\n')) {
      // Inside double quotes, a here-document or backquotes the backslash stays in the text a
      // shell reads again, which has taken it into account: it must stay a backslash.
      out.insert(0, "\\");
    }
  }
  return out;
}

// How `value` is written where `chain` places it (outermost level first).
std::optional<std::string> place(const Chain& chain, const std::string& value, const std::string& placeholder) {
  std::string s = value;
  for (std::size_t i = chain.size(); i-- > 0;) {
    if (chain[i].k == Ctx::K::Comment) {
      s = placeholder;
      continue;
    }
    auto e = escape_for(chain[i], s, i + 1 == chain.size());
    if (!e) return std::nullopt;
    s = std::move(*e);
  }
  return s;
}

// Finds where markers stand in a text, reading it as a shell does.
class Locator {
 public:
  explicit Locator(std::vector<Marker>& markers) : markers_(markers) {}

  // `prefixes[i]`: the levels outside this text for marker i (those not listed are not in it).
  void locate(const std::string& text, Dialect d, const std::map<std::size_t, Chain>& prefixes, bool opaque,
              unsigned depth) {
    const shell::Parse p = shell::parse(text, d);
    note_limit(p, text);
    std::map<std::string, Job> jobs;
    for (const auto& [index, prefix] : prefixes) {
      const std::size_t at = text.find(markers_[index].text);
      if (at == npos) {
        markers_[index].chains.push_back(with(prefix, plain()));
        continue;
      }
      Found f;
      Finder finder{*this, text, d, at, index, f};
      finder.run(p);
      Chain chain = prefix;
      if (!f.found) {
        // Not in any word read here (beyond what the reader follows): only a plain value.
        chain.push_back(plain());
      } else {
        for (auto& c : f.local) chain.push_back(std::move(c));
        if (opaque && chain.size() > prefix.size()) {
          chain.back() = plain();
        }
      }
      if (f.reread && depth < 8) {
        Job& job = jobs[f.reread->key];
        job.text = f.reread->text;
        job.bash = f.reread->bash;
        job.posix = f.reread->posix;
        job.opaque = f.reread->opaque;
        job.prefixes[index] = std::move(chain);
      } else {
        if (f.reread) chain.push_back(plain());
        markers_[index].chains.push_back(std::move(chain));
      }
    }
    for (auto& [key, job] : jobs) {
      if (job.opaque) {
        for (auto& [index, chain] : job.prefixes) {
          chain.push_back(plain());
          markers_[index].chains.push_back(chain);
        }
        continue;
      }
      if (job.bash) locate(job.text, Dialect::Bash, job.prefixes, false, depth + 1);
      if (job.posix) locate(job.text, Dialect::Posix, job.prefixes, false, depth + 1);
    }
  }

  // Why a text read here went past the shell reader's limits (empty while none did): the gate
  // reads the command with the same limits, and a value placed by a reading given up could land
  // elsewhere than the shell puts it.
  std::string unread;

  void note_limit(const shell::Parse& p, std::string_view text) {
    if (p.limit != shell::Limit::None && unread.empty()) unread = shell::limit_text(p.limit, text.size());
  }

  // The value of a word as a command sees it (markers replaced by the values they stand for).
  shell::ArgWord semantic(const Word& w, std::string_view src) const {
    shell::WordValue v = shell::word_value(w, src);
    std::string s = v.value;
    for (const Marker& m : markers_) {
      for (std::size_t at = s.find(m.text); at != npos; at = s.find(m.text, at + m.value->size())) {
        s.replace(at, m.text.size(), *m.value);
      }
    }
    return {std::move(s), v.literal && !w.tilde, w.pattern};
  }

 private:
  static Ctx plain() {
    Ctx c;
    c.k = Ctx::K::Plain;
    return c;
  }
  static Chain with(Chain c, Ctx x) {
    c.push_back(std::move(x));
    return c;
  }

  struct ReRead {
    std::string key;   // the code words' identity in this text
    std::string text;  // what the inner shell reads
    bool bash = true;
    bool posix = true;
    bool opaque = false;  // the inner text is not known before it runs
  };
  struct Found {
    bool found = false;
    Chain local;  // levels inside this text
    std::optional<ReRead> reread;
  };
  struct Job {
    std::string text;
    bool bash = true;
    bool posix = true;
    bool opaque = false;
    std::map<std::size_t, Chain> prefixes;
  };

  // The walk over one reading, looking for the part that holds position `at`.
  struct Finder {
    Locator& loc;
    std::string_view src;
    Dialect d;
    std::size_t at;
    std::size_t index;
    Found& f;

    struct State {
      Ctx::K quote = Ctx::K::Unquoted;
      bool arith = false;
      bool plain = false;
      bool param_word = false;
    };

    void run(const shell::Parse& p) {
      for (const auto& tok : p.tokens) {
        if (tok.kind == shell::Token::Kind::Comment && tok.span.contains(at)) {
          Ctx c;
          c.k = Ctx::K::Comment;
          f.found = true;
          f.local.push_back(c);
          return;
        }
      }
      program(p.program, State{});
    }

    bool in(const shell::Span& s) const { return s.contains(at); }

    bool escaped_before() const {
      std::size_t n = 0;
      while (n < at && src[at - 1 - n] == '\\') ++n;
      return n % 2 == 1;
    }

    void leaf(Ctx::K k, const State& st, Ctx extra = {}) {
      Ctx c = std::move(extra);
      c.k = k;
      if (st.arith) {
        c = Ctx{};
        c.k = Ctx::K::Arith;
      } else if (st.plain && k != Ctx::K::Comment) {
        c = Ctx{};
        c.k = Ctx::K::Plain;
      }
      f.found = true;
      f.local.push_back(std::move(c));
    }

    bool program(const shell::Program& prog, const State& st) {
      for (const shell::Span& c : prog.comments) {
        if (in(c)) {
          leaf(Ctx::K::Comment, State{});
          return true;
        }
      }
      for (const auto& pl : prog.pipelines) {
        for (const auto& c : pl.commands) {
          if (command(c, st)) return true;
        }
      }
      return false;
    }

    bool parts(const std::vector<Part>& ps, const State& st) {
      for (const Part& p : ps) {
        if (in(p.span)) return part(p, st);
      }
      return false;
    }

    bool part(const Part& p, const State& st) {
      using PK = Part::Kind;
      switch (p.kind) {
        case PK::Literal: {
          Ctx extra;
          extra.escaped_before = escaped_before();
          extra.param_word = st.param_word;
          if (st.quote == Ctx::K::HereDoc) return heredoc_leaf(st, extra);
          leaf(st.quote, st, extra);
          return true;
        }
        case PK::Single:
          leaf(Ctx::K::Single, st);
          return true;
        case PK::Ansi:
          leaf(Ctx::K::Ansi, st, [&] {
            Ctx e;
            e.escaped_before = escaped_before();
            return e;
          }());
          return true;
        case PK::Double: {
          State inner = st;
          inner.quote = Ctx::K::Double;
          if (!parts(p.parts, inner)) {
            Ctx extra;
            extra.escaped_before = escaped_before();
            leaf(Ctx::K::Double, inner, extra);
          }
          return true;
        }
        case PK::Param: {
          if (in(p.inner) || !p.braced) {
            if (p.braced) {
              leaf(Ctx::K::Refuse, st);
            } else {
              Ctx extra;
              extra.in_double = st.quote == Ctx::K::Double;
              extra.heredoc = st.quote == Ctx::K::HereDoc;
              leaf(Ctx::K::AfterDollar, st, extra);
            }
            return true;
          }
          // After the name: a subscript or a substring offset is arithmetic; otherwise the word
          // of an operator, read in the quoting around the ${…}.
          const std::string_view after = src.substr(p.inner.end, at - p.inner.end);
          State inner = st;
          if (!after.empty() && (after[0] == '[' || (after[0] == ':' && (after.size() < 2 || std::string_view("-=?+").find(after[1]) == npos)))) {
            if (after[0] != '[' || after.find(']') == npos) inner.arith = true;
          }
          inner.param_word = true;
          // Inside double quotes (or a here-document) bash still pairs quotes in that word while
          // it looks for the closing brace, and prints them: no quoting of a value holds there.
          if (inner.quote != Ctx::K::Unquoted) inner.plain = true;
          if (!parts(p.parts, inner)) leaf(Ctx::K::Refuse, st);
          return true;
        }
        case PK::CommandSub:
        case PK::ProcessSub: {
          State inner;
          inner.arith = st.arith;
          inner.plain = st.plain;
          if (p.body && program(*p.body, inner)) return true;
          leaf(Ctx::K::Plain, st);
          return true;
        }
        case PK::Backtick: {
          const std::size_t pos = p.text.find(loc.markers_[index].text);
          Ctx level;
          level.k = Ctx::K::Backquote;
          level.in_double = st.quote == Ctx::K::Double;
          level.escaped_before = escaped_before();
          if (pos == npos || !p.body) {
            leaf(Ctx::K::Plain, st);
            return true;
          }
          f.local.push_back(level);
          const shell::Parse inner_parse = shell::parse(p.text, d);
          loc.note_limit(inner_parse, p.text);
          Found sub;
          Finder inner{loc, p.text, d, pos, index, sub};
          inner.run(inner_parse);
          if (!sub.found) sub.local.push_back(ctx_of(Ctx::K::Plain));
          for (auto& c : sub.local) {
            if (st.arith) c = ctx_of(Ctx::K::Arith);
            else if (st.plain) c = ctx_of(Ctx::K::Plain);
            f.local.push_back(std::move(c));
          }
          if (sub.reread) {
            // Code read again inside backquotes: the inner text is the backquote body's word.
            f.reread = sub.reread;
            f.reread->key = "`" + std::to_string(p.span.begin) + f.reread->key;
          }
          f.found = true;
          return true;
        }
        case PK::Arith: {
          State inner = st;
          inner.arith = true;
          if (!parts(p.parts, inner)) leaf(Ctx::K::Arith, inner);
          return true;
        }
        case PK::ArrayValue: {
          for (const Word& w : p.words) {
            if (!in(w.span)) continue;
            const std::string_view raw = src.substr(w.span.begin, w.span.size());
            State inner = st;
            if (raw.starts_with("[")) {
              const std::size_t close = raw.find("]=");
              if (close != npos && at < w.span.begin + close) inner.arith = true;
            }
            if (!parts(w.parts, inner)) leaf(Ctx::K::Plain, st);
            return true;
          }
          leaf(Ctx::K::Plain, st);
          return true;
        }
      }
      return false;
    }

    bool heredoc_leaf(const State& st, Ctx extra) {
      const shell::HereDoc& h = *current_heredoc;
      extra.quoted = h.quoted;
      extra.strip_tabs = h.strip_tabs;
      extra.delimiter = h.delimiter;
      const std::size_t line_begin = src.rfind('\n', at == 0 ? 0 : at - 1);
      const std::size_t b = (line_begin == npos || line_begin < h.content.begin) ? h.content.begin : line_begin + 1;
      std::size_t e = src.find('\n', at);
      if (e == npos || e > h.content.end) e = h.content.end;
      const std::size_t marker_end = at + loc.markers_[index].text.size();
      extra.line_prefix = loc.with_values(src.substr(b, at - b));
      extra.line_suffix = marker_end <= e ? loc.with_values(src.substr(marker_end, e - marker_end)) : std::string();
      leaf(Ctx::K::HereDoc, st, std::move(extra));
      return true;
    }

    const shell::HereDoc* current_heredoc = nullptr;

    bool word(const Word& w, const State& st) {
      if (!in(w.span)) return false;
      if (!parts(w.parts, st)) leaf(Ctx::K::Plain, st);
      return true;
    }

    // A word whose text a shell reads again: the marker's level in this text, then the inner text.
    bool code_word(const std::vector<const Word*>& words, const State& st, bool bash, bool posix, bool opaque) {
      for (const Word* w : words) {
        if (!in(w->span)) continue;
        word(*w, st);
        ReRead r;
        r.bash = bash;
        r.posix = posix;
        r.opaque = opaque;
        for (std::size_t i = 0; i < words.size(); ++i) {
          const shell::WordValue v = shell::word_value(*words[i], src);
          if (!v.literal) r.opaque = true;
          if (i) r.text += ' ';
          r.text += v.value;
          r.key += std::to_string(words[i]->span.begin) + ",";
        }
        f.reread = std::move(r);
        return true;
      }
      return false;
    }

    bool command(const shell::Command& c, const State& st) {
      using CK = shell::Command::Kind;
      if (!in(c.span) && c.kind != CK::Simple) {
        // Here-document bodies lie outside the command's span: look at them below.
        bool body = false;
        for (const auto& r : c.redirects) body = body || (r.heredoc && in(r.heredoc->body));
        if (!body) return false;
      }
      if (c.kind == CK::Simple) return simple(c, st);
      for (const auto& r : c.redirects) {
        if (redirect(r, st, nullptr)) return true;
      }
      switch (c.kind) {
        case CK::Arith:
        case CK::ArithFor: {
          State inner = st;
          inner.arith = true;
          if (parts(c.arith, inner)) return true;
          break;
        }
        case CK::Cond: {
          std::vector<shell::ArgWord> args;
          for (const auto& w : c.words) args.push_back(loc.semantic(w, src));
          const shell::CondUse use = shell::cond_use(args);
          for (std::size_t i = 0; i < c.words.size(); ++i) {
            if (!in(c.words[i].span)) continue;
            State inner = st;
            if (std::find(use.arithmetic.begin(), use.arithmetic.end(), i) != use.arithmetic.end()) inner.arith = true;
            if (std::find(use.variables.begin(), use.variables.end(), i) != use.variables.end()) inner.plain = true;
            return word(c.words[i], inner);
          }
          break;
        }
        case CK::For:
        case CK::Select:
        case CK::Case:
          for (const auto& w : c.words) {
            if (word(w, st)) return true;
          }
          for (const auto& item : c.items) {
            for (const auto& w : item.patterns) {
              if (word(w, st)) return true;
            }
          }
          break;
        default:
          break;
      }
      for (const auto& b : c.bodies) {
        if (b && program(*b, State{})) return true;
      }
      for (const auto& item : c.items) {
        if (item.body && program(*item.body, State{})) return true;
      }
      if (c.inner && command(*c.inner, State{})) return true;
      if (in(c.span)) {
        // A name (a function's, a loop variable's) or a place the reader keeps no word for.
        leaf(Ctx::K::Plain, st);
        return true;
      }
      return false;
    }

    bool redirect(const shell::Redirect& r, const State& st, const shell::CommandUse* use) {
      using Op = shell::Redirect::Op;
      // Text the command feeds a shell (on standard input, /dev/fd/N, --rcfile, BASH_ENV) is code, as
      // the gate reads it.
      const bool stdin_code = use && use->fed_code;
      if (r.heredoc && in(r.heredoc->body)) {
        if (!in(r.heredoc->content)) {
          leaf(Ctx::K::Refuse, st);  // the delimiter line
          return true;
        }
        State inner = st;
        inner.quote = Ctx::K::HereDoc;
        current_heredoc = r.heredoc.get();
        if (!parts(r.heredoc->parts, inner)) heredoc_leaf(inner, Ctx{});
        current_heredoc = nullptr;
        if (stdin_code) {
          ReRead rr;
          rr.bash = use->fed_bash;
          rr.posix = use->fed_posix;
          // What the shell reads on its standard input: the body as expanded (escapes removed).
          rr.text = r.heredoc->quoted ? std::string(src.substr(r.heredoc->content.begin, r.heredoc->content.size()))
                                      : shell::parts_value(r.heredoc->parts, src).value;
          rr.opaque = !r.heredoc->quoted && shell::has_expansion(r.heredoc->parts);
          rr.key = "<<" + std::to_string(r.heredoc->content.begin);
          f.reread = std::move(rr);
        }
        return true;
      }
      if (!in(r.target.span)) return false;
      if (r.op == Op::HereDoc || r.op == Op::HereDocStrip) {
        leaf(Ctx::K::Plain, st);  // the delimiter word
        return true;
      }
      if (r.op == Op::HereString && stdin_code) {
        return code_word({&r.target}, st, use->fed_bash, use->fed_posix, false);
      }
      return word(r.target, st);
    }

    bool simple(const shell::Command& c, const State& st) {
      std::vector<shell::ArgWord> args;
      args.reserve(c.words.size());
      for (const auto& w : c.words) args.push_back(loc.semantic(w, src));
      const shell::CommandUse use = shell::command_use(args);
      for (const auto& r : c.redirects) {
        if (redirect(r, st, &use)) return true;
      }
      for (const auto& a : c.assignments) {
        if (!in(a.span)) continue;
        const std::string_view raw = src.substr(a.span.begin, a.span.size());
        State inner = st;
        if (auto shape = shell::assignment_shape(raw); shape && shape->subscript) {
          if (at < a.span.begin + shape->value_offset) inner.arith = true;
        }
        return word(a, inner);
      }
      // eval's redirections among its arguments hide where they stand in the text eval reads.
      const bool eval_redirected = !args.empty() && shell::command_name(args[0].value) == "eval" && !c.redirects.empty();
      for (const auto& code : use.code) {
        std::vector<const Word*> ws;
        for (std::size_t i : code.words) ws.push_back(&c.words[i]);
        if (ws.empty()) continue;
        if (code_word(ws, st, code.bash, code.posix, eval_redirected)) {
          // eval and trap are read by the shell that runs them.
          if (f.reread) {
            const std::string n(shell::command_name(args[0].value));
            if (n == "eval" || n == "trap") {
              f.reread->bash = d == Dialect::Bash;
              f.reread->posix = d == Dialect::Posix;
            } else {
              f.reread->bash = code.bash;
            }
          }
          return true;
        }
      }
      for (std::size_t i = 0; i < c.words.size(); ++i) {
        if (!in(c.words[i].span)) continue;
        State inner = st;
        for (const auto& region : use.arithmetic) {
          if (region.word == i) inner.arith = true;
        }
        for (std::size_t v : use.variables) {
          if (v == i) inner.plain = true;
        }
        for (std::size_t v : use.opaque) {
          if (v == i) inner.plain = true;
        }
        return word(c.words[i], inner);
      }
      if (in(c.span)) {
        leaf(Ctx::K::Plain, st);
        return true;
      }
      return false;
    }
  };

  // Text around a value with the other markers replaced by their values.
  std::string with_values(std::string_view text) const {
    std::string s(text);
    for (const Marker& m : markers_) {
      for (std::size_t at = s.find(m.text); at != npos; at = s.find(m.text, at + m.value->size())) {
        s.replace(at, m.text.size(), *m.value);
      }
    }
    return s;
  }

  std::vector<Marker>& markers_;
};

// Whether two readings place a value alike, but for bash's $'…' where a POSIX shell sees single
// quotes (the $'…' form is right for both).
bool compatible(const Chain& a, const Chain& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const bool ansi_single = (a[i].k == Ctx::K::Ansi && b[i].k == Ctx::K::Single) ||
                             (a[i].k == Ctx::K::Single && b[i].k == Ctx::K::Ansi);
    if (!ansi_single) return false;
  }
  return true;
}

Chain merged(const Chain& a, const Chain& b) {
  Chain out = a;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (b[i].k == Ctx::K::Ansi) out[i] = b[i];
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> render_shell_template(std::string_view tpl, const ToolArgs& args) {
  // Each placeholder is replaced by a stand-in of letters and digits, which every reading takes
  // as plain text of a word; the text is then read as bash and as POSIX shells read it, and each
  // value escaped for where its stand-in stands.
  std::string base = "kELOaRG";
  while (tpl.find(base) != npos) base += "q";
  std::vector<Marker> markers;
  std::string marked;
  marked.reserve(tpl.size());
  for (std::size_t i = 0; i < tpl.size();) {
    if (auto m = match_at(tpl, i, args)) {
      Marker mk;
      mk.text = base + std::to_string(markers.size()) + "Z";
      mk.name = std::string(tpl.substr(i + kOpen.size(), m->length - kOpen.size() - 1));
      mk.value = m->value;
      mk.placeholder = std::string(tpl.substr(i, m->length));
      marked += mk.text;
      markers.push_back(std::move(mk));
      i += m->length;
      continue;
    }
    marked += tpl[i++];
  }
  if (markers.empty()) return std::string(tpl);

  Locator locator(markers);
  std::map<std::size_t, Chain> all;
  for (std::size_t k = 0; k < markers.size(); ++k) all[k] = {};
  locator.locate(marked, Dialect::Posix, all, false, 0);
  locator.locate(marked, Dialect::Bash, all, false, 0);
  if (!locator.unread.empty()) {
    return std::unexpected("the command template cannot be read with its arguments: " + locator.unread);
  }

  auto unsafe = [](std::string_view name) {
    return std::unexpected(fmt::format(
        "argument '{}' cannot be placed safely where the command template uses it: only letters, digits and "
        "_.,:/@%+=- are allowed there",
        name));
  };
  std::vector<std::string> replacement(markers.size());
  for (std::size_t k = 0; k < markers.size(); ++k) {
    const Marker& m = markers[k];
    const std::string& v = *m.value;
    bool arith = false;
    for (const Chain& c : m.chains) {
      for (const Ctx& x : c) arith = arith || x.k == Ctx::K::Arith;
    }
    std::optional<std::string> chosen;
    bool agree = true;
    for (const Chain& c : m.chains) {
      if (!compatible(c, m.chains.front())) agree = false;
    }
    if (agree) {
      Chain c = m.chains.front();
      for (const Chain& other : m.chains) c = merged(c, other);
      chosen = place(c, v, m.placeholder);
    } else {
      // The readings place it differently: only a value special to none of them is safe, and it
      // stands as written.
      bool after_dollar = false;
      for (const Chain& c : m.chains) {
        for (const Ctx& x : c) after_dollar = after_dollar || x.k == Ctx::K::AfterDollar || x.k == Ctx::K::Refuse;
      }
      if (arith ? is_plain_integer(v) : is_plain_value(v) && !after_dollar) chosen = v;
    }
    if (!chosen) {
      if (arith) {
        return std::unexpected(fmt::format(
            "argument '{}' must be a plain integer where the command template uses it in arithmetic", m.name));
      }
      return unsafe(m.name);
    }
    replacement[k] = std::move(*chosen);
  }

  std::string out;
  out.reserve(marked.size());
  for (std::size_t i = 0; i < marked.size();) {
    bool replaced = false;
    if (marked.compare(i, base.size(), base) == 0) {
      for (std::size_t k = 0; k < markers.size(); ++k) {
        if (marked.compare(i, markers[k].text.size(), markers[k].text) == 0) {
          out += replacement[k];
          i += markers[k].text.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += marked[i++];
  }
  return out;
}

std::string render_url_template(std::string_view tpl, const ToolArgs& args) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < tpl.size();) {
    if (auto m = match_at(tpl, i, args)) {
      if (i == 0) {
        // A template that is the value itself ("${args.url}") takes a whole URL as written.
        out += *m->value;
        i += m->length;
        continue;
      }
      for (unsigned char c : *m->value) {
        if (is_unreserved(c)) {
          out += static_cast<char>(c);
        } else {
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      }
      i += m->length;
      continue;
    }
    out += tpl[i++];
  }
  return out;
}

std::string render_header_template(std::string_view tpl, const ToolArgs& args) {
  std::string out;
  for (std::size_t i = 0; i < tpl.size();) {
    if (auto m = match_at(tpl, i, args)) {
      out += *m->value;
      i += m->length;
      continue;
    }
    out += tpl[i++];
  }
  return out;
}

std::string render_body_template(std::string_view tpl, const ToolArgs& args, bool json_body) {
  if (!json_body) return render_header_template(tpl, args);
  bool in_string = false;
  bool escaped = false;
  std::string out;
  out.reserve(tpl.size());
  for (std::size_t i = 0; i < tpl.size();) {
    if (auto m = match_at(tpl, i, args)) {
      const std::string& v = *m->value;
      if (in_string) {
        // A pending backslash would pair with the first byte written; complete it as "\\".
        if (escaped) {
          out += '\\';
          escaped = false;
        }
        json::write_escaped(out, v);
      } else if (json::parse(v)) {
        out += v;  // one whole JSON value (numbers, booleans, objects given as arguments)
      } else {
        json::write_string(out, v);
      }
      i += m->length;
      continue;
    }
    char c = tpl[i++];
    out += c;
    if (escaped) {
      escaped = false;
    } else if (in_string) {
      if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    }
  }
  return out;
}

bool is_json_body(std::string_view tpl, const std::string* content_type) {
  if (content_type) {
    std::string lower;
    for (char c : *content_type) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower.find("json") != std::string::npos) return true;
  }
  std::size_t p = tpl.find_first_not_of(" \t\r\n");
  return p != std::string_view::npos && (tpl[p] == '{' || tpl[p] == '[');
}

}  // namespace kelo::runtime
