// The shell reader: a recursive-descent parser with the lexer built in, as the shells themselves
// read text (a command substitution's end is found by reading the commands inside it, so the
// patterns of a `case` there close nothing).
#include <algorithm>
#include <initializer_list>
#include <array>

#include "platform/shell/syntax.hpp"

namespace kelo::shell {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Only space and tab count as blanks. A newline is a token of its own (Tok::K::Newline), because
// it ends a command and is what starts the reading of pending here-document bodies.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_meta(char c) {
  // These are the bytes that end an unquoted word in Normal mode. `{`, `}`, `!` and `#` are not
  // among them, so reserved words such as `{` and `}` reach the parser as ordinary words. A `#`
  // inside a word stays part of that word.
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
         c == '>';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// These are the single-byte parameters that may follow `$`. Only one byte is taken (see
// dollar_or_backtick), so `$12` reads as the parameter `1` followed by the literal `2`.
bool is_special_param(char c) {
  return c == '@' || c == '*' || c == '#' || c == '?' || c == '-' || c == '$' || c == '!' || is_digit(c);
}

// A word's single unquoted literal text, as reserved words are recognised.
std::optional<std::string_view> bare_text(const Word& w) {
  // A word counts as bare only when it is one unescaped literal part. Because append_literal
  // merges adjacent unescaped bytes, `done` lexed byte by byte still qualifies. `\done`, `'done'`
  // and `d"one"` do not, so quoting a reserved word makes it an ordinary word.
  if (w.parts.size() != 1 || w.parts[0].kind != Part::Kind::Literal || w.parts[0].escaped) return std::nullopt;
  return w.parts[0].text;
}

bool is_reserved(const Word& w, std::string_view kw) {
  auto b = bare_text(w);
  return b && *b == kw;
}

// Appends a literal piece, merging it with a literal piece directly before it; true when it made
// a part of its own.
bool append_literal(std::vector<Part>& parts, std::string_view text, Span span, bool escaped) {
  // Two pieces merge only when both are unescaped and the new span starts where the last one ends.
  // Escaped bytes keep a part of their own, so bare_text can tell `\}` from `}`. Example: lexing
  // `ab` makes one part at `a` (returns true) and extends it at `b` (returns false), so the budget
  // counts one piece, not two.
  if (!parts.empty() && parts.back().kind == Part::Kind::Literal && !parts.back().escaped && !escaped &&
      parts.back().span.end == span.begin) {
    parts.back().text.append(text);
    parts.back().span.end = span.end;
    parts.back().inner.end = span.end;
    return false;
  }
  Part p;
  p.kind = Part::Kind::Literal;
  p.span = span;
  p.inner = span;
  p.text = std::string(text);
  p.escaped = escaped;
  parts.push_back(std::move(p));
  return true;
}

// A lexed token, together with `next`, the position reading resumes at once it is taken. peek
// fills one and puts pos_ back; next() then jumps to `next`. `fd` holds the digits or the bash
// `{name}` written before a redirection operator. `arith` holds the expression of a `((…))`
// command.
struct Tok {
  enum class K : std::uint8_t { End, Word, Op, Newline, ArithCmd };
  K k = K::End;
  Span span;
  std::string op;  // Op: the operator without its descriptor
  std::string fd;
  Word word;
  std::vector<Part> arith;
  std::size_t next = 0;
  std::vector<Span> comments;  // comments skipped before the token
};

// Where a program stops: the terminators it hands back to its caller.
enum Stop : unsigned {
  kStopEnd = 0,
  kStopParen = 1u << 0,    // `)`
  kStopBrace = 1u << 1,    // `}`
  kStopThen = 1u << 2,
  kStopElse = 1u << 3,     // `elif`, `else`, `fi`
  kStopDo = 1u << 4,
  kStopDone = 1u << 5,
  kStopCaseEnd = 1u << 6,  // `;;`, `;&`, `;;&`, `esac`
  kStopFi = 1u << 7,
};

// What one reading has spent, shared by the readers of the backquoted bodies inside it.
struct Budget {
  std::size_t commands = 0;
  std::size_t pieces = 0;
  Limit over = Limit::None;
};

// Thrown once the budget runs out: the reading is given up.
struct OverBudget {
  // Caught only in parse and parse_arithmetic, which then discard what was read and report
  // `limit`.
  Limit limit;
};

// A recursive-descent reader over one text. `pos_` is the read position. `limit_` optionally cuts
// the readable region short (end()). Tokens are never consumed by peek, only by next.
// Here-document bodies are read when a newline token is consumed. Comments go to the innermost
// program being read, through comment_stack_.
class Reader {
 public:
  // `nesting` starts at the caller's depth, so a reader made for a backquoted body continues the
  // count of its parent. `log` is false for every reader but the top one of parse, so only that
  // one fills out_.tokens and out_.heredocs.
  Reader(std::string_view text, Dialect dialect, Parse& out, unsigned nesting, bool log, Budget& budget)
      : t_(text),
        bash_(dialect == Dialect::Bash),
        dialect_(dialect),
        out_(out),
        nesting_(nesting),
        log_(log),
        budget_(budget) {}

  // kStopEnd lets only the end of the text stop the reading. A stray `)`, `fi` or `;;` is reported
  // by parse_program and stepped over. The last consumed(peek(true)) logs the comments that come
  // after the last token.
  Program program() {
    Program p = parse_program(kStopEnd);
    p.span = {0, t_.size()};
    consumed(peek(true));  // the comments before the end
    return p;
  }

  // Every byte outside `$` and backquote expansions becomes a literal. Unlike arith_parts, a
  // double quote or a backslash here is a plain byte and escapes nothing.
  std::vector<Part> arithmetic_text() {
    std::vector<Part> parts;
    while (pos_ < t_.size()) {
      if (!dollar_or_backtick(parts, /*in_double=*/false)) {
        add_literal(parts, t_.substr(pos_, 1), {pos_, pos_ + 1});
        ++pos_;
      }
    }
    return parts;
  }

 private:
  // ---- errors, nesting and the budget ------------------------------------------------------

  void error(std::string what) {
    // An error also costs a piece, so a text that yields one error after another still reaches the
    // budget and stops.
    spend_piece();
    out_.errors.push_back(std::move(what));
  }

  void add_literal(std::vector<Part>& parts, std::string_view text, Span span, bool escaped = false) {
    // Only a new part is counted. A byte merged into the literal before it costs nothing.
    if (append_literal(parts, text, span, escaped)) spend_piece();
  }

  // Counts one piece (a token, a word part, an expansion) or one command against the budget.
  // Once it has run out nothing throws again: a destructor that reads on while the reading
  // unwinds reads a token more and is done.
  void spend_piece() {
    // The count is raised before the comparison, so the piece after the kMaxPieces-th is the one
    // that throws.
    if (++budget_.pieces > kMaxPieces) give_up(Limit::Pieces);
  }
  void spend_command() {
    if (++budget_.commands > kMaxCommands) give_up(Limit::Commands);
  }
  void give_up(Limit limit) {
    if (budget_.over != Limit::None) return;
    budget_.over = limit;
    throw OverBudget{limit};
  }

  // True (and the rest of the text taken as one literal) when nesting is too deep to follow.
  bool too_deep(std::vector<Part>* parts) {
    // When the nesting is too deep, everything up to end() is swallowed, either as one literal or
    // dropped when `parts` is null. This leaves pos_ at end(), so every enclosing loop stops too.
    // This region is not followed any further.
    if (nesting_ < kMaxNesting) return false;
    out_.too_deep = true;
    if (parts && pos_ < end()) add_literal(*parts, t_.substr(pos_, end() - pos_), {pos_, end()});
    pos_ = end();
    return true;
  }

  // Raises the depth for the lifetime of a scope and lowers it again on every return, including
  // when an OverBudget exception unwinds through the scope.
  struct Nest {
    explicit Nest(Reader& r) : r_(r) { ++r_.nesting_; }
    ~Nest() { --r_.nesting_; }
    Reader& r_;
  };

  // ---- lexing -------------------------------------------------------------------------------

  char at(std::size_t i) const { return i < end() ? t_[i] : '\0'; }
  // The first `c` in [from, end()), or npos: a search never runs past the region being read.
  std::size_t find(char c, std::size_t from) const {
    const std::size_t e = end();
    // Searches only the prefix up to end(). Under an arithmetic or here-document limit, a `'` or
    // newline beyond the region is therefore never found.
    return from >= e ? npos : t_.substr(0, e).find(c, from);
  }
  bool starts(std::size_t i, std::string_view s) const {
    // Checks `i <= end()` first, so `end() - i` cannot wrap around when i lies past the region.
    return i <= end() && s.size() <= end() - i && t_.substr(i, s.size()) == s;
  }

  // Blanks and line continuations between tokens; comments are collected.
  void skip_blanks(std::vector<Span>* comments) {
    // A backslash-newline is removed here like a blank. A `#` starts a comment only where a token
    // would start; inside a word, lex_word keeps it. With a null `comments` argument the `#` is
    // left for the caller to handle.
    for (;;) {
      if (pos_ < end() && is_blank(t_[pos_])) {
        ++pos_;
      } else if (starts(pos_, "\\\n")) {
        pos_ += 2;
      } else if (comments && at(pos_) == '#') {
        const std::size_t eol = find('\n', pos_);
        const std::size_t stop = eol == npos ? end() : eol;
        comments->push_back({pos_, stop});
        pos_ = stop;
      } else {
        return;
      }
    }
  }

  // The last tokens read, by position: a word holding substitutions is parsed when it is first
  // read, and the parser's look-ahead (one token, or three around `NAME (`) finds it here instead
  // of reading it again, which would cost twice per level of nesting. Only a `(` reads
  // differently at a command's start (`((` opens arithmetic there).
  Tok peek(bool command_start) {
    // A cached token is reused only at the same position. A token starting with `(` must also have
    // been read with the same command_start, because `((` lexes as arithmetic only at a command's
    // start.
    for (const Seen& e : seen_) {
      if (e.valid && e.pos == pos_ && (!e.sensitive || e.command_start == command_start)) return e.tok;
    }
    // lex moves pos_, and putting it back keeps peek free of side effects. Cached tokens also cost
    // no second piece from the budget.
    const std::size_t save = pos_;
    Tok tok = lex(command_start);
    pos_ = save;
    const std::size_t first = tok.span.begin;
    // The four slots form a ring that overwrites the oldest entry. Four is enough to cover the
    // three-token look-ahead around `NAME (`.
    Seen& slot = seen_[next_slot_];
    next_slot_ = (next_slot_ + 1) % seen_.size();
    slot.valid = true;
    slot.pos = save;
    slot.command_start = command_start;
    slot.sensitive = first < t_.size() && t_[first] == '(';
    slot.tok = tok;
    return tok;
  }

  Tok next(bool command_start) {
    Tok tok = peek(command_start);
    // Taking a token jumps to the position stored with it instead of lexing again.
    pos_ = tok.next;
    consumed(tok);
    return tok;
  }

  // The next token, read where no command starts, taken when it is a word.
  std::optional<Word> take_word() {
    Tok w = peek(false);
    if (w.k != Tok::K::Word) return std::nullopt;
    next(false);
    return std::move(w.word);
  }

  // The next token, read where no command starts, taken when it is the operator `op`.
  bool take_op(std::string_view op) {
    Tok t = peek(false);
    if (t.k != Tok::K::Op || t.op != op) return false;
    next(false);
    return true;
  }

  // A region read under a limit reads differently from the same bytes without it.
  void set_limit(std::size_t limit) {
    limit_ = limit;
    for (Seen& e : seen_) e.valid = false;
  }

  void consumed(const Tok& tok) {
    // A comment belongs to the innermost program still being read. Outside any program (for
    // example, arithmetic text), comments are not kept.
    if (!comment_stack_.empty()) {
      for (const Span& c : tok.comments) comment_stack_.back().push_back(c);
    }
    if (log_) {
      // Each logged token records how many `( … )` subshells enclose it. Readers of substitutions
      // log nothing (see nested_program).
      for (const Span& c : tok.comments) out_.tokens.push_back({Token::Kind::Comment, c, subshells_});
      Token::Kind k = Token::Kind::Word;
      switch (tok.k) {
        case Tok::K::Op:
          k = Token::Kind::Operator;
          break;
        case Tok::K::Newline:
          k = Token::Kind::Newline;
          break;
        case Tok::K::End:
          break;
        default:
          k = Token::Kind::Word;
      }
      if (tok.k != Tok::K::End) out_.tokens.push_back({k, tok.span, subshells_});
    }
    // Bodies start right after the newline that ends their command line. Example: in `cat
    // <<A\nx\nA\necho`, consuming the newline reads `x` as the body and leaves pos_ at `echo`. A
    // newline that is only peeked does not trigger this.
    if (tok.k == Tok::K::Newline) read_heredoc_bodies();
  }

  Tok lex(bool command_start) {
    // Each fresh lex costs a piece. Tokens found in the cache cost nothing.
    spend_piece();
    Tok tok;
    skip_blanks(&tok.comments);
    const std::size_t start = pos_;
    tok.span = {start, start};
    if (pos_ >= end()) {
      tok.k = Tok::K::End;
      tok.next = pos_;
      return tok;
    }
    const char c = t_[pos_];
    auto op = [&](std::string_view text, std::size_t len) {
      tok.k = Tok::K::Op;
      tok.op = std::string(text);
      pos_ += len;
      tok.span.end = pos_;
      tok.next = pos_;
      return tok;
    };
    if (c == '\n') {
      tok.k = Tok::K::Newline;
      ++pos_;
      tok.span.end = pos_;
      tok.next = pos_;
      return tok;
    }
    // A descriptor before a redirection operator: digits, or bash's {name}.
    {
      // A run of digits directly before `<` or `>` names the descriptor. For example, `2>err`
      // gives fd "2" and operator ">". `2>(cmd)` is excluded because it is a word ending in a
      // process substitution.
      std::size_t j = pos_;
      while (j < end() && is_digit(t_[j])) ++j;
      if (j > pos_ && (at(j) == '<' || at(j) == '>') && at(j + 1) != '(') {
        tok.fd = std::string(t_.substr(pos_, j - pos_));
        pos_ = j;
        Tok r = lex_operator(tok);
        r.span.begin = start;
        return r;
      }
      // bash only: for example, `{out}>log` gives fd "{out}". The name must be nonempty and start
      // with a name-start byte, and the closing brace must be directly followed by `<` or `>`.
      if (bash_ && c == '{') {
        std::size_t k = pos_ + 1;
        while (k < end() && is_name_char(t_[k])) ++k;
        if (k > pos_ + 1 && is_name_start(t_[pos_ + 1]) && at(k) == '}' && (at(k + 1) == '<' || at(k + 1) == '>') &&
            at(k + 2) != '(') {
          tok.fd = std::string(t_.substr(pos_, k + 1 - pos_));
          pos_ = k + 1;
          Tok r = lex_operator(tok);
          r.span.begin = start;
          return r;
        }
      }
    }
    // Longer operators are tried first within each case: `;;&` before `;;` and `;&` before `;`,
    // and `&>>` before `&>` before `&`.
    switch (c) {
      case '&':
        if (starts(pos_, "&&")) return op("&&", 2);
        if (bash_ && starts(pos_, "&>>")) return op("&>>", 3);
        if (bash_ && starts(pos_, "&>")) return op("&>", 2);
        return op("&", 1);
      case '|':
        if (starts(pos_, "||")) return op("||", 2);
        if (starts(pos_, "|&")) return op("|&", 2);
        return op("|", 1);
      case ';':
        if (starts(pos_, ";;&")) return op(";;&", 3);
        if (starts(pos_, ";;")) return op(";;", 2);
        if (starts(pos_, ";&")) return op(";&", 2);
        return op(";", 1);
      case '(':
        // `((…))` is bash's arithmetic command; POSIX shells read two subshells there.
        if (bash_ && command_start && at(pos_ + 1) == '(') {
          if (auto a = lex_arith_command(tok)) return *a;
        }
        return op("(", 1);
      case ')':
        return op(")", 1);
      case '<':
      case '>':
        // `<(` and `>(` fall through to lex_word, which reads the process substitution as part of
        // a word.
        if (at(pos_ + 1) != '(') return lex_operator(tok);
        break;  // a process substitution: a word
      default:
        break;
    }
    tok.k = Tok::K::Word;
    tok.word = lex_word(WordMode::Normal);
    tok.span.end = pos_;
    tok.next = pos_;
    return tok;
  }

  Tok lex_operator(Tok tok) {
    // The order makes the longest match win. For example, `<<-EOF` matches `<<-` before `<<`
    // could, and `<<<` is tried before both.
    static constexpr std::string_view kOps[] = {"<<<", "<<-", "<<", "<&", "<>", "<", ">>", ">&", ">|", ">"};
    for (std::string_view o : kOps) {
      if (starts(pos_, o)) {
        tok.k = Tok::K::Op;
        tok.op = std::string(o);
        pos_ += o.size();
        tok.span.end = pos_;
        tok.next = pos_;
        return tok;
      }
    }
    tok.k = Tok::K::Op;
    tok.op = std::string(1, t_[pos_]);
    ++pos_;
    tok.span.end = pos_;
    tok.next = pos_;
    return tok;
  }

  // `((…))` at a command's start: arithmetic when its parentheses close as `))`; otherwise
  // nothing (a subshell inside a subshell).
  std::optional<Tok> lex_arith_command(Tok tok) {
    // On failure pos_ is put back, and lex emits `(` as an operator instead. The text is then read
    // as nested subshells.
    const std::size_t save = pos_;
    pos_ += 2;
    std::size_t close = 0;
    if (!find_arith_close(close)) {
      pos_ = save;
      return std::nullopt;
    }
    tok.k = Tok::K::ArithCmd;
    Nest nest(*this);
    // The expression is read under a limit ending at `))`. A substitution inside it therefore
    // cannot run past the closing parentheses.
    tok.arith = arith_parts(pos_, close);
    pos_ = close + 2;
    tok.span.end = pos_;
    tok.next = pos_;
    return tok;
  }

  // From `pos_` (just inside `((` or `$((`), finds the `))` that closes it. bash: the first `)`
  // that leaves the outer pair, when the next byte is `)` too, or nothing (then it is a
  // subshell, or a substitution holding one). POSIX shells: `$((` is always arithmetic, and a `)`
  // of the outer level not followed by another is a character of the expression. Double quotes
  // and backquotes are skipped, and in bash single quotes.
  bool find_arith_close(std::size_t& close) {
    // `depth` counts only the parentheses opened inside the `((`. Example in bash: in
    // `((a=(1+2)))` the inner `(` and `)` balance, and the next `))` closes at depth 0. In `((cd
    // x); ls)` the `)` at depth 0 is followed by `;`, so bash gives up and the text is a subshell.
    int depth = 0;
    std::size_t i = pos_;
    while (i < end()) {
      const char c = t_[i];
      if (c == '\\') {
        // A backslash skips the byte after it, so `\)` never counts as a parenthesis.
        i += 2;
        continue;
      }
      // bash pairs single quotes while it looks for the end (though they quote nothing inside).
      if (c == '"' || c == '`' || (bash_ && c == '\'')) {
        const std::size_t e = skip_quoted(i);
        if (e == npos) return false;
        i = e;
        continue;
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) {
          if (at(i + 1) == ')') {
            close = i;
            return true;
          }
          if (bash_) return false;
        } else {
          --depth;
        }
      }
      ++i;
    }
    return false;
  }

  // The end (one past) of the quoted region starting at `i` for ', " or `, or npos.
  std::size_t skip_quoted(std::size_t i) const {
    // Inside single quotes a backslash escapes nothing. Inside double quotes and backquotes it
    // skips the next byte, so `"\""` ends at the last quote.
    const char q = t_[i];
    ++i;
    while (i < end()) {
      const char c = t_[i];
      if (c == q) return i + 1;
      if (c == '\\' && q != '\'') {
        i += 2;
        continue;
      }
      ++i;
    }
    return npos;
  }

  // The expression parts of an arithmetic region [from, to).
  std::vector<Part> arith_parts(std::size_t from, std::size_t to) {
    // The previous limit is saved and restored, so a nested region does not widen the outer one.
    // pos_ is left at `to`; callers then set it past the closing bytes themselves.
    std::vector<Part> parts;
    const std::size_t save_end = limit_;
    set_limit(to);
    pos_ = from;
    // The expression is read as if it stood in double quotes: a single quote is a plain
    // character there, and a substitution between two of them still runs.
    while (pos_ < to) {
      const char c = t_[pos_];
      if (c == '"') {
        parts.push_back(parse_double());
      } else if (c == '\\' && pos_ + 1 < to) {
        add_literal(parts, t_.substr(pos_ + 1, 1), {pos_, pos_ + 2}, true);
        pos_ += 2;
      } else if (!dollar_or_backtick(parts, false)) {
        add_literal(parts, t_.substr(pos_, 1), {pos_, pos_ + 1});
        ++pos_;
      }
    }
    set_limit(save_end);
    return parts;
  }

  // ---- words --------------------------------------------------------------------------------

  enum class WordMode : std::uint8_t {
    Normal,
    Cond,       // inside [[ ]]: `<`, `>` are words of their own
    Regex,      // the right side of =~: parentheses and `|` belong to the word
    ParamWord,  // the word after a ${…} operator: ends at `}`, blanks belong to it
  };

  std::size_t end() const { return limit_ == npos ? t_.size() : limit_; }

  // Besides the parts, this sets `w.tilde` for a leading `~` and `w.pattern` when the word holds
  // glob or brace syntax. The end is chosen by mode: meta bytes in Normal and Cond, only `}` in
  // ParamWord, and depth-aware rules in Regex.
  Word lex_word(WordMode mode) {
    spend_piece();
    Word w;
    const std::size_t start = pos_;
    w.span.begin = start;
    bool bracket_open = false;
    bool brace_open = false;
    bool brace_list = false;
    int regex_parens = 0;
    // The limit is taken once, so nested reads that narrow and restore limit_ cannot change where
    // this word ends.
    const std::size_t stop_at = end();
    while (pos_ < stop_at) {
      const char c = t_[pos_];
      if (mode == WordMode::ParamWord) {
        // In ParamWord mode only `}` stops the word. Blanks and operator bytes fall through to the
        // switch below and become literal text.
        if (c == '}') break;
      } else if (mode == WordMode::Regex) {
        // Example: in `[[ x =~ ^(a|b)$ ]]` the parentheses raise and lower the depth, so the `|`
        // inside them and the final `)` stay in the word. At depth 0 a blank, `;`, `&`, `)` or
        // `||` ends it.
        if (c == '(') {
          ++regex_parens;
        } else if (c == ')' && regex_parens > 0) {
          --regex_parens;
        } else if (regex_parens == 0 && (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == ')')) {
          break;
        } else if (c == '|' && regex_parens == 0 && at(pos_ + 1) == '|') {
          break;
        }
        // Parentheses, `|`, `<` and `>` are taken literally here, because the switch below does
        // not handle them.
        if (c == '(' || c == ')' || c == '|' || c == '<' || c == '>') {
          add_literal(w.parts, t_.substr(pos_, 1), {pos_, pos_ + 1});
          ++pos_;
          continue;
        }
      } else if (is_meta(c)) {
        // `<(…)` and `>(…)` become a part inside the current word, and lexing continues after the
        // closing `)`.
        if ((c == '<' || c == '>') && at(pos_ + 1) == '(') {
          w.parts.push_back(parse_process_sub());
          continue;
        }
        // bash's extended patterns: @(…), !(…), +(…), *(…), ?(…) inside a word.
        if (c == '(' && pos_ > start) {
          const char p = t_[pos_ - 1];
          if (p == '@' || p == '!' || p == '+' || p == '*' || p == '?') {
            w.pattern = true;
            parse_pattern_group(w.parts);
            continue;
          }
          // NAME=(…): an array value.
          if (p == '=' && mode == WordMode::Normal) {
            const std::string_view so_far = t_.substr(start, pos_ - start);
            // The `(` is taken as an array value only when the assignment's value would start
            // exactly at it. For example, `a=(1 2)` qualifies, but `echo a=b(` does not, because
            // its value starts at `b`.
            if (auto shape = assignment_shape(so_far); shape && shape->value_offset == so_far.size()) {
              w.parts.push_back(parse_array_value());
              continue;
            }
          }
        }
        // Any other meta byte ends the word and is left for the next token.
        break;
      }
      switch (c) {
        case '\'': {
          spend_piece();
          const std::size_t e = find('\'', pos_ + 1);
          // An unterminated quote runs to the end of the region. Its text is everything after the
          // opening quote, and an error is recorded.
          const std::size_t stop = (e == npos || e >= stop_at) ? stop_at : e + 1;
          Part p;
          p.kind = Part::Kind::Single;
          p.span = {pos_, stop};
          p.closed = e != npos && e < stop_at;
          p.inner = {pos_ + 1, p.closed ? e : stop};
          p.text = std::string(t_.substr(p.inner.begin, p.inner.size()));
          if (!p.closed) error("unterminated single quote");
          w.parts.push_back(std::move(p));
          pos_ = stop;
          break;
        }
        case '"':
          w.parts.push_back(parse_double());
          break;
        case '\\':
          // A backslash as the last byte of the region has nothing to escape and is kept as a
          // literal `\`.
          if (pos_ + 1 >= stop_at) {
            add_literal(w.parts, "\\", {pos_, pos_ + 1});
            ++pos_;
          } else if (t_[pos_ + 1] == '\n') {
            pos_ += 2;  // a line continuation: removed
          } else {
            // The escaped byte is stored without the backslash but marked escaped. Its span still
            // covers both bytes.
            add_literal(w.parts, t_.substr(pos_ + 1, 1), {pos_, pos_ + 2}, true);
            pos_ += 2;
          }
          break;
        case '$':
        case '`':
          // A backquote always produces a part. Only a `$` that starts no expansion, as in `a$` or
          // `$%`, falls back to a literal `$`.
          if (!dollar_or_backtick(w.parts, false)) {
            add_literal(w.parts, "$", {pos_, pos_ + 1});
            ++pos_;
          }
          break;
        default:
          // `~` counts only as the word's first byte. `w.pattern` is set for `*`, `?`, a `[…]`
          // pair, or a brace list such as `{a,b}` or `{1..3}`. A lone `{x}` is not a pattern.
          if (pos_ == start && c == '~') w.tilde = true;
          if (c == '*' || c == '?') w.pattern = true;
          if (c == '[') bracket_open = true;
          if (c == ']' && bracket_open) w.pattern = true;
          if (c == '{') brace_open = true;
          if (brace_open && (c == ',' || (c == '.' && at(pos_ + 1) == '.'))) brace_list = true;
          if (c == '}' && brace_list) w.pattern = true;
          add_literal(w.parts, t_.substr(pos_, 1), {pos_, pos_ + 1});
          ++pos_;
      }
    }
    w.span.end = pos_;
    return w;
  }

  // "…": `\` escapes $ ` " \ and newline; expansions and substitutions take effect.
  Part parse_double() {
    // Only `$`, backquote, `"`, `\` and newline can be escaped here. For any other byte, such as
    // `\n` in `"a\n"`, the backslash is kept as a literal and the next byte is read on the
    // following pass.
    spend_piece();
    Part p;
    p.kind = Part::Kind::Double;
    p.span.begin = pos_;
    ++pos_;
    p.inner.begin = pos_;
    p.closed = false;
    Nest nest(*this);
    const std::size_t stop_at = end();
    while (pos_ < stop_at) {
      // When the nesting is too deep, the rest of the region becomes literal text and the quote
      // stays unclosed.
      if (too_deep(&p.parts)) break;
      const char c = t_[pos_];
      if (c == '"') {
        p.inner.end = pos_;
        ++pos_;
        p.closed = true;
        break;
      }
      if (c == '\\' && pos_ + 1 < stop_at) {
        const char e = t_[pos_ + 1];
        if (e == '\n') {
          pos_ += 2;
          continue;
        }
        if (e == '$' || e == '`' || e == '"' || e == '\\') {
          add_literal(p.parts, t_.substr(pos_ + 1, 1), {pos_, pos_ + 2}, true);
          pos_ += 2;
          continue;
        }
      }
      if ((c == '$' || c == '`') && dollar_or_backtick(p.parts, true)) continue;
      add_literal(p.parts, t_.substr(pos_, 1), {pos_, pos_ + 1});
      ++pos_;
    }
    if (!p.closed) {
      // An unclosed quote's inner text runs to where reading stopped, which is the end of the
      // region.
      p.inner.end = pos_;
      error("unterminated double quote");
    }
    p.span.end = pos_;
    return p;
  }

  // At `$` or a backquote: reads the expansion or substitution into `parts`; false when the `$`
  // starts nothing (a literal `$`).
  bool dollar_or_backtick(std::vector<Part>& parts, bool in_double) {
    spend_piece();
    const char c = t_[pos_];
    if (c == '`') {
      parts.push_back(parse_backtick(in_double));
      return true;
    }
    // A `$` as the last byte of the region starts nothing.
    if (c != '$' || pos_ + 1 >= end()) return false;
    const char n = t_[pos_ + 1];
    if (n == '(') {
      if (at(pos_ + 2) == '(') {
        const std::size_t save = pos_;
        pos_ += 3;
        std::size_t close = 0;
        // The second `)` must also lie inside the region. Otherwise, as in bash's `$((echo a);
        // echo b)`, pos_ is put back and the text is read as a command substitution holding a
        // subshell.
        if (find_arith_close(close) && close + 1 < end()) {
          Part a;
          a.kind = Part::Kind::Arith;
          a.span.begin = save;
          a.inner = {save + 3, close};
          {
            Nest nest(*this);
            if (too_deep(&a.parts)) {
              a.span.end = pos_;
              parts.push_back(std::move(a));
              return true;
            }
            a.parts = arith_parts(save + 3, close);
          }
          // Reading resumes after the closing `))`. arith_parts itself left pos_ at `close`.
          pos_ = close + 2;
          a.span.end = pos_;
          parts.push_back(std::move(a));
          return true;
        }
        pos_ = save;
      }
      parts.push_back(parse_command_sub());
      return true;
    }
    if (n == '[') {
      // bash's $[…] arithmetic.
      const std::size_t save = pos_;
      // `depth` counts nested brackets, so `$[a[1]+2]` ends at its last `]`. Without a matching
      // `]` the part runs to end() and is marked unclosed.
      int depth = 0;
      std::size_t i = pos_ + 2;
      for (; i < end(); ++i) {
        if (t_[i] == '[') ++depth;
        if (t_[i] == ']') {
          if (depth == 0) break;
          --depth;
        }
      }
      Part a;
      a.kind = Part::Kind::Arith;
      a.span.begin = save;
      a.inner = {save + 2, std::min(i, end())};
      {
        Nest nest(*this);
        if (!too_deep(&a.parts)) a.parts = arith_parts(a.inner.begin, a.inner.end);
      }
      a.closed = i < end();
      pos_ = a.closed ? i + 1 : end();
      a.span.end = pos_;
      parts.push_back(std::move(a));
      return true;
    }
    if (n == '{') {
      parts.push_back(parse_braced_param());
      return true;
    }
    if (!in_double && bash_ && n == '\'') {
      Part p;
      p.kind = Part::Kind::Ansi;
      p.span.begin = pos_;
      std::size_t i = pos_ + 2;
      while (i < end() && t_[i] != '\'') i += t_[i] == '\\' ? 2 : 1;
      p.closed = i < end();
      const std::size_t body_end = std::min(i, end());
      p.inner = {pos_ + 2, body_end};
      p.text = decode_ansi(t_.substr(p.inner.begin, p.inner.size()));
      if (!p.closed) error("unterminated $' quote");
      pos_ = p.closed ? i + 1 : end();
      p.span.end = pos_;
      parts.push_back(std::move(p));
      return true;
    }
    if (!in_double && bash_ && n == '"') {
      // $"…": a translated string, read as double quotes.
      const std::size_t save = pos_;
      ++pos_;
      Part d = parse_double();
      d.span.begin = save;
      parts.push_back(std::move(d));
      return true;
    }
    // The name is the longest run of name bytes. For example, `$HOME/x` gives the parameter
    // `HOME`, and `/x` goes on as literal text.
    if (is_name_start(n)) {
      std::size_t i = pos_ + 1;
      while (i < end() && is_name_char(t_[i])) ++i;
      Part p;
      p.kind = Part::Kind::Param;
      p.span = {pos_, i};
      p.inner = {pos_ + 1, i};
      p.text = std::string(t_.substr(pos_ + 1, i - pos_ - 1));
      parts.push_back(std::move(p));
      pos_ = i;
      return true;
    }
    if (is_special_param(n)) {
      Part p;
      p.kind = Part::Kind::Param;
      // Only one byte is read after `$`: for example, `$10` gives parameter `1` and then the
      // literal `0`.
      p.span = {pos_, pos_ + 2};
      p.inner = {pos_ + 1, pos_ + 2};
      p.text = std::string(1, n);
      parts.push_back(std::move(p));
      pos_ += 2;
      return true;
    }
    return false;
  }

  // ${…}: the name (with a leading # or !), then everything up to the matching `}` as parts.
  Part parse_braced_param() {
    Part p;
    p.kind = Part::Kind::Param;
    p.braced = true;
    p.span.begin = pos_;
    pos_ += 2;
    Nest nest(*this);
    if (too_deep(&p.parts)) {
      p.closed = false;
      p.span.end = pos_;
      return p;
    }
    std::size_t i = pos_;
    // A leading `#` (length) or `!` (indirection) is skipped before the name, except in `${#}` and
    // `${!}`, where that byte is itself the parameter.
    if (at(i) == '#' || at(i) == '!') {
      if (at(i + 1) != '}') ++i;
    }
    const std::size_t name_begin = i;
    if (is_name_start(at(i))) {
      while (i < end() && is_name_char(t_[i])) ++i;
    } else if (i < end() && is_special_param(t_[i])) {
      ++i;
      while (is_digit(at(i - 1)) && i < end() && is_digit(t_[i])) ++i;
    }
    // `inner` includes the `#` or `!` prefix, whereas `text` holds only the name.
    p.inner = {pos_, i};
    p.text = std::string(t_.substr(name_begin, i - name_begin));
    pos_ = i;
    // The rest up to the matching `}`: a word whose blanks belong to it.
    const std::size_t stop_at = end();
    // The operator and its word, as in `${x:-a b}`, become parts of this Param. An inner `${y}` is
    // read whole by dollar_or_backtick, so its `}` does not close the outer one.
    while (pos_ < stop_at && t_[pos_] != '}') {
      Word rest = lex_word(WordMode::ParamWord);
      for (auto& part : rest.parts) p.parts.push_back(std::move(part));
      if (pos_ < stop_at && t_[pos_] != '}') {
        // A byte lex_word stops at that is not `}`: a blank or operator, part of the word here.
        add_literal(p.parts, t_.substr(pos_, 1), {pos_, pos_ + 1});
        ++pos_;
      }
    }
    p.closed = pos_ < stop_at;
    if (p.closed) {
      ++pos_;
    } else {
      error("unterminated ${");
    }
    p.span.end = pos_;
    return p;
  }

  // $(…): the commands inside, read up to the `)` that ends them.
  Part parse_command_sub() {
    Part p;
    p.kind = Part::Kind::CommandSub;
    p.span.begin = pos_;
    pos_ += 2;
    p.inner.begin = pos_;
    // The body is read as a full program. This way, a `)` inside quotes, a nested substitution or
    // a case pattern does not end it early.
    p.body = nested_program(p.closed);
    // `inner` excludes the closing `)`, which nested_program has already consumed.
    p.inner.end = p.closed ? pos_ - 1 : pos_;
    p.span.end = pos_;
    return p;
  }

  Part parse_process_sub() {
    Part p;
    p.kind = Part::Kind::ProcessSub;
    // `op` records the direction byte, `<` or `>`.
    p.op = t_[pos_];
    p.span.begin = pos_;
    pos_ += 2;
    p.inner.begin = pos_;
    p.body = nested_program(p.closed);
    p.inner.end = p.closed ? pos_ - 1 : pos_;
    p.span.end = pos_;
    return p;
  }

  // Reads a program up to its `)` (consumed); `closed` tells whether it was found.
  std::shared_ptr<const Program> nested_program(bool& closed) {
    // Logging is switched off for the body, so out_.tokens keeps only the outer text's tokens, and
    // here-documents inside are not added to out_.heredocs. Both log_ and the subshell count are
    // restored afterwards.
    spend_piece();
    Nest nest(*this);
    auto prog = std::make_shared<Program>();
    prog->span.begin = pos_;
    if (too_deep(nullptr)) {
      closed = false;
      prog->span.end = pos_;
      return prog;
    }
    const bool save_log = log_;
    const unsigned save_sub = subshells_;
    log_ = false;
    *prog = parse_program(kStopParen);
    prog->span.begin = std::min(prog->span.begin, pos_);
    Tok close = peek(false);
    closed = close.k == Tok::K::Op && close.op == ")";
    if (closed) {
      next(false);
    } else {
      // What stopped it (the end, or a comment running to it) is inside it.
      pos_ = std::max(pos_, close.span.begin);
      error("unterminated substitution");
    }
    prog->span.end = closed ? pos_ - 1 : pos_;
    log_ = save_log;
    subshells_ = save_sub;
    return prog;
  }

  // `…`: the body up to the next unescaped backquote, unescaped and read on its own.
  Part parse_backtick(bool in_double) {
    // The body ends at the first backquote not preceded by a backslash, so nested backquotes must
    // be escaped. The unescaped text is read by a separate Reader that shares the budget. Spans
    // inside `p.body` are therefore offsets into `p.text`, not into the outer text.
    Part p;
    p.kind = Part::Kind::Backtick;
    p.span.begin = pos_;
    std::size_t i = pos_ + 1;
    while (i < end() && t_[i] != '`') i += t_[i] == '\\' ? 2 : 1;
    p.closed = i < end();
    const std::size_t body_end = std::min(i, end());
    p.inner = {pos_ + 1, body_end};
    p.text = unescape_backticks(t_.substr(p.inner.begin, p.inner.size()), in_double);
    if (!p.closed) error("unterminated backquote");
    pos_ = p.closed ? i + 1 : end();
    p.span.end = pos_;
    auto prog = std::make_shared<Program>();
    // At the nesting limit the body is left as an empty program, and only too_deep is reported.
    if (nesting_ + 1 >= kMaxNesting) {
      out_.too_deep = true;
    } else {
      Parse inner;
      Reader r(p.text, dialect_, inner, nesting_ + 1, false, budget_);
      *prog = r.program();
      out_.too_deep = out_.too_deep || inner.too_deep;
      // The inner reader's errors are moved into this reading's own errors.
      for (auto& e : inner.errors) out_.errors.push_back(std::move(e));
    }
    p.body = std::move(prog);
    return p;
  }

  // @(…) and its kin inside a word: the pattern list as literal text with its expansions.
  void parse_pattern_group(std::vector<Part>& parts) {
    // Unlike a plain word, this keeps blanks and `|` inside the group as literal text. For
    // example, `@(a|b c)` stays one word. `depth` lets nested parentheses pass.
    Nest nest(*this);
    add_literal(parts, "(", {pos_, pos_ + 1});
    ++pos_;
    int depth = 0;
    while (pos_ < end()) {
      if (too_deep(&parts)) return;
      const char c = t_[pos_];
      if (c == ')' && depth == 0) {
        add_literal(parts, ")", {pos_, pos_ + 1});
        ++pos_;
        return;
      }
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == '\'') {
        spend_piece();
        const std::size_t e = skip_quoted(pos_);
        const std::size_t stop = e == npos ? end() : e;
        Part p;
        p.kind = Part::Kind::Single;
        p.span = {pos_, stop};
        p.closed = e != npos;
        p.inner = {pos_ + 1, p.closed ? stop - 1 : stop};
        p.text = std::string(t_.substr(p.inner.begin, p.inner.size()));
        parts.push_back(std::move(p));
        pos_ = stop;
        continue;
      }
      if (c == '"') {
        parts.push_back(parse_double());
        continue;
      }
      if (c == '\\' && pos_ + 1 < end()) {
        add_literal(parts, t_.substr(pos_ + 1, 1), {pos_, pos_ + 2}, true);
        pos_ += 2;
        continue;
      }
      if ((c == '$' || c == '`') && dollar_or_backtick(parts, false)) continue;
      add_literal(parts, t_.substr(pos_, 1), {pos_, pos_ + 1});
      ++pos_;
    }
    error("unterminated pattern group");
  }

  // NAME=(…): the words of an array value.
  Part parse_array_value() {
    spend_piece();
    Part p;
    p.kind = Part::Kind::ArrayValue;
    p.span.begin = pos_;
    ++pos_;
    p.inner.begin = pos_;
    p.closed = false;
    Nest nest(*this);
    while (pos_ < end()) {
      if (too_deep(nullptr)) break;
      // Blanks, newlines and `#` comments between elements are skipped. Comments here are not
      // collected.
      skip_blanks(nullptr);
      if (at(pos_) == '\n') {
        ++pos_;
        continue;
      }
      if (at(pos_) == '#') {
        const std::size_t eol = find('\n', pos_);
        pos_ = eol == npos ? end() : eol;
        continue;
      }
      if (pos_ >= end()) break;
      if (t_[pos_] == ')') {
        p.inner.end = pos_;
        ++pos_;
        p.closed = true;
        break;
      }
      Word w = lex_word(WordMode::Normal);
      // lex_word reads nothing at an operator byte. That byte is skipped, so `a=(x;y)` gives the
      // two words `x` and `y`.
      if (w.span.size() == 0) {
        ++pos_;  // a stray operator inside the value
        continue;
      }
      p.words.push_back(std::move(w));
    }
    if (!p.closed) {
      p.inner.end = pos_;
      error("unterminated array value");
    }
    p.span.end = pos_;
    return p;
  }

  // ---- here-documents -----------------------------------------------------------------------

  void read_heredoc_bodies() {
    // Bodies are taken in the order their `<<` operators were read. For example, `cat <<A <<B`
    // reads A's body first, then B's.
    while (!pending_.empty()) {
      std::shared_ptr<HereDoc> h = std::move(pending_.front());
      pending_.erase(pending_.begin());
      h->body.begin = pos_;
      h->content.begin = pos_;
      std::size_t i = pos_;
      std::size_t content_end = end();
      std::size_t body_end = end();
      while (i < end()) {
        // One logical line: without a quoted delimiter, a backslash before the line feed joins
        // the next line to it (both shells compare the joined line with the delimiter).
        const std::size_t line_begin = i;
        std::string line;
        std::size_t eol = npos;
        for (;;) {
          eol = find('\n', i);
          const std::size_t stop = eol == npos ? end() : eol;
          std::string_view piece = t_.substr(i, stop - i);
          std::size_t slashes = 0;
          while (slashes < piece.size() && piece[piece.size() - 1 - slashes] == '\\') ++slashes;
          if (!h->quoted && eol != npos && slashes % 2 == 1) {
            line.append(piece.substr(0, piece.size() - 1));
            i = eol + 1;
            continue;
          }
          line.append(piece);
          break;
        }
        std::string_view cmp = line;
        // `<<-` strips leading tabs only for comparison with the delimiter. The content range
        // still covers the tabs.
        if (h->strip_tabs) {
          while (!cmp.empty() && cmp.front() == '\t') cmp.remove_prefix(1);
        }
        if (cmp == h->delimiter) {
          content_end = line_begin;
          // The body runs through the delimiter line and its newline. The content stops before
          // that line.
          body_end = eol == npos ? end() : eol + 1;
          h->closed = true;
          break;
        }
        i = eol == npos ? end() : eol + 1;
      }
      if (!h->closed) {
        content_end = end();
        body_end = end();
        error("here-document without its delimiter line");
      }
      h->content.end = content_end;
      h->body.end = body_end;
      // With a quoted delimiter, the content is one literal part with nothing expanded. Otherwise
      // it reads like double quotes, except that `"` is neither special nor escapable.
      if (h->quoted) {
        if (content_end > h->content.begin) {
          add_literal(h->parts, t_.substr(h->content.begin, content_end - h->content.begin),
                      {h->content.begin, content_end});
        }
      } else {
        Nest nest(*this);
        const std::size_t save_limit = limit_;
        // The limit keeps substitutions from reading into the delimiter line or past it.
        set_limit(content_end);
        pos_ = h->content.begin;
        while (pos_ < content_end) {
          if (too_deep(&h->parts)) break;
          const char c = t_[pos_];
          if (c == '\\' && pos_ + 1 < content_end) {
            const char e = t_[pos_ + 1];
            if (e == '\n') {
              pos_ += 2;
              continue;
            }
            if (e == '$' || e == '`' || e == '\\') {
              add_literal(h->parts, t_.substr(pos_ + 1, 1), {pos_, pos_ + 2}, true);
              pos_ += 2;
              continue;
            }
          }
          if ((c == '$' || c == '`') && dollar_or_backtick(h->parts, true)) continue;
          add_literal(h->parts, t_.substr(pos_, 1), {pos_, pos_ + 1});
          ++pos_;
        }
        set_limit(save_limit);
      }
      // Reading continues after the delimiter line, where the command line after the
      // here-document's redirection goes on.
      pos_ = body_end;
      if (log_ && body_end > h->body.begin) out_.tokens.push_back({Token::Kind::HereDocBody, h->body, subshells_});
    }
  }

  // ---- commands -----------------------------------------------------------------------------

  // Whether the token at command position ends the program under `stop`.
  bool is_terminator(const Tok& tok, unsigned stop) const {
    // Reserved words end a program only as bare text, so `"fi"` or `\fi` is an ordinary word. The
    // end of the text ends every program.
    if (tok.k == Tok::K::End) return true;
    if (tok.k == Tok::K::Op) {
      if (tok.op == ")") return (stop & kStopParen) != 0;
      if (tok.op == ";;" || tok.op == ";&" || tok.op == ";;&") return (stop & kStopCaseEnd) != 0;
      return false;
    }
    if (tok.k != Tok::K::Word) return false;
    auto b = bare_text(tok.word);
    if (!b) return false;
    if (*b == "}") return (stop & kStopBrace) != 0;
    if (*b == "then") return (stop & kStopThen) != 0;
    if (*b == "elif" || *b == "else") return (stop & kStopElse) != 0;
    if (*b == "fi") return (stop & (kStopElse | kStopFi)) != 0;
    if (*b == "do") return (stop & kStopDo) != 0;
    if (*b == "done") return (stop & kStopDone) != 0;
    if (*b == "esac") return (stop & kStopCaseEnd) != 0;
    return false;
  }

  // A token no construct opened here can end: read past it so the rest is still read.
  bool is_stray(const Tok& tok) const {
    // This is checked after is_terminator, so a token that the current construct expects is never
    // counted as stray.
    if (tok.k == Tok::K::Op) {
      return tok.op == ")" || tok.op == ";;" || tok.op == ";&" || tok.op == ";;&" || tok.op == ";" ||
             tok.op == "&" || tok.op == "&&" || tok.op == "||" || tok.op == "|" || tok.op == "|&";
    }
    if (tok.k != Tok::K::Word) return false;
    auto b = bare_text(tok.word);
    if (!b) return false;
    for (std::string_view kw : {"}", "then", "elif", "else", "fi", "do", "done", "esac", "in"}) {
      if (*b == kw) return true;
    }
    return false;
  }

  // The Collect guard runs even when OverBudget unwinds through it. This keeps comment_stack_
  // balanced with the emplace_back that comes before it.
  Program parse_program(unsigned stop) {
    Program prog;
    prog.span.begin = pos_;
    Nest nest(*this);
    if (too_deep(nullptr)) {
      prog.span.end = pos_;
      return prog;
    }
    comment_stack_.emplace_back();
    struct Collect {
      Reader& r;
      Program& p;
      ~Collect() {
        // The comments before the token that ends this program belong to it too (a reading
        // given up is dropped whole).
        if (r.budget_.over == Limit::None) {
          for (const Span& c : r.peek(true).comments) r.comment_stack_.back().push_back(c);
        }
        p.comments = std::move(r.comment_stack_.back());
        r.comment_stack_.pop_back();
      }
    } collect{*this, prog};
    for (;;) {
      Tok tok = peek(true);
      if (tok.k == Tok::K::Newline) {
        next(true);
        continue;
      }
      if (is_terminator(tok, stop)) break;
      if (is_stray(tok)) {
        error("unexpected token");
        next(true);
        continue;
      }
      const std::size_t before = pos_;
      Pipeline p = parse_pipeline(stop);
      // A pipeline of no commands is kept only when `!` or `time` was written.
      if (!p.commands.empty() || p.negated || p.timed) prog.pipelines.push_back(std::move(p));
      Tok sep = peek(false);
      // The list operators are consumed but not stored. The program keeps only its pipelines, in
      // order.
      if (sep.k == Tok::K::Op && (sep.op == ";" || sep.op == "&" || sep.op == "&&" || sep.op == "||")) {
        next(false);
        continue;
      }
      if (sep.k == Tok::K::Newline) continue;
      // A word that terminates is left to the check at the top of the loop, where it is read again
      // at command position.
      if (is_terminator(sep, stop) && !(sep.k == Tok::K::Word)) break;
      if (sep.k == Tok::K::End) break;
      // Example: a `(` that parse_simple leaves after `f (` without `)` stops a pipeline without
      // being read. This error consumes it.
      if (pos_ == before) {
        // Nothing was read: step over the token so that reading always advances.
        error("unexpected token");
        next(false);
      }
    }
    prog.span.end = pos_;
    return prog;
  }

  Pipeline parse_pipeline(unsigned stop) {
    Pipeline p;
    // The span starts at the first token, so the blanks before it are excluded.
    p.span.begin = peek(true).span.begin;
    for (;;) {
      Tok tok = peek(true);
      if (tok.k == Tok::K::Word && is_reserved(tok.word, "!")) {
        next(true);
        // Each `!` toggles the flag, so `! ! cmd` is not negated.
        p.negated = !p.negated;
        continue;
      }
      // bash's `time` keyword; elsewhere `time` is the program, which takes options of its own.
      if (bash_ && tok.k == Tok::K::Word && is_reserved(tok.word, "time")) {
        next(true);
        p.timed = true;
        // `-p`, then `--`, are the keyword's own: what follows is the pipeline.
        Tok opt = peek(true);
        if (opt.k == Tok::K::Word && is_reserved(opt.word, "-p")) {
          next(true);
          opt = peek(true);
        }
        if (opt.k == Tok::K::Word && is_reserved(opt.word, "--")) next(true);
        continue;
      }
      break;
    }
    for (;;) {
      Tok tok = peek(true);
      // Control operators end the pipeline. A `(` or a redirection starts a command, as in `>out
      // cmd`.
      if (tok.k == Tok::K::End || is_terminator(tok, stop) || (tok.k == Tok::K::Op && tok.op != "(" &&
                                                                !is_redirect_op(tok.op))) {
        break;
      }
      if (tok.k == Tok::K::Newline) break;
      if (is_stray(tok)) break;
      p.commands.push_back(parse_command());
      Tok pipe = peek(false);
      if (pipe.k == Tok::K::Op && (pipe.op == "|" || pipe.op == "|&")) {
        next(false);
        // Newlines after `|` are skipped, so `a |\n b` is a single pipeline.
        skip_newlines();
        continue;
      }
      break;
    }
    p.span.end = pos_;
    return p;
  }

  void skip_newlines() {
    while (peek(true).k == Tok::K::Newline) next(true);
  }

  static bool is_redirect_op(std::string_view op) {
    return op == "<" || op == ">" || op == ">>" || op == ">|" || op == "<>" || op == "<&" || op == ">&" ||
           op == "&>" || op == "&>>" || op == "<<" || op == "<<-" || op == "<<<";
  }

  Redirect parse_redirect(const Tok& op_tok) {
    Redirect r;
    r.span = op_tok.span;
    r.fd = op_tok.fd;
    // Every operator that is_redirect_op accepts has an entry here. The loop has no break, but
    // each operator text occurs only once.
    static constexpr std::pair<std::string_view, Redirect::Op> kMap[] = {
        {"<", Redirect::Op::In},         {">", Redirect::Op::Out},          {">>", Redirect::Op::Append},
        {">|", Redirect::Op::Clobber},   {"<>", Redirect::Op::ReadWrite},   {"<&", Redirect::Op::DupIn},
        {">&", Redirect::Op::DupOut},    {"&>", Redirect::Op::OutErr},      {"&>>", Redirect::Op::AppendOutErr},
        {"<<", Redirect::Op::HereDoc},   {"<<-", Redirect::Op::HereDocStrip}, {"<<<", Redirect::Op::HereString}};
    for (const auto& [text, op] : kMap) {
      if (op_tok.op == text) r.op = op;
    }
    // The target is read where no command starts, so `((` after `>` lexes as a `(` operator rather
    // than as arithmetic.
    Tok target = peek(false);
    if (target.k != Tok::K::Word) {
      error("redirection without a target");
      r.target.span = {pos_, pos_};
      return r;
    }
    next(false);
    r.target = std::move(target.word);
    r.span.end = r.target.span.end;
    if (r.op == Redirect::Op::HereDoc || r.op == Redirect::Op::HereDocStrip) {
      spend_piece();
      auto doc = std::make_shared<HereDoc>();
      HereDoc& h = *doc;
      h.strip_tabs = r.op == Redirect::Op::HereDocStrip;
      // Any quoting makes the delimiter quoted. Examples: `<<'E'` and `<<E"O"F` both give a quoted
      // delimiter, of `E` and `EOF`. `<<$x` gives the delimiter `$x` unquoted.
      for (const Part& part : r.target.parts) {
        switch (part.kind) {
          case Part::Kind::Literal:
            h.delimiter += part.text;
            h.quoted = h.quoted || part.escaped;
            break;
          case Part::Kind::Single:
          case Part::Kind::Ansi:
            h.delimiter += part.text;
            h.quoted = true;
            break;
          case Part::Kind::Double:
            h.quoted = true;
            h.delimiter += parts_value(part.parts, t_).value;
            break;
          default:
            // Expansions are not performed on a delimiter: it is the text as written.
            h.delimiter += std::string(t_.substr(part.span.begin, part.span.size()));
        }
      }
      r.heredoc = doc;
      if (log_) out_.heredocs.push_back(doc);
      // The body is read when the next newline token is consumed (see consumed).
      pending_.push_back(std::move(doc));
    }
    return r;
  }

  // Trailing redirections of a compound command.
  void parse_trailing_redirects(Command& c) {
    for (;;) {
      Tok tok = peek(false);
      if (tok.k == Tok::K::Op && is_redirect_op(tok.op)) {
        next(false);
        c.redirects.push_back(parse_redirect(tok));
        continue;
      }
      break;
    }
    c.span.end = pos_;
  }

  // Consumes a reserved word if it is next; records an error otherwise.
  bool expect_word(std::string_view kw) {
    // When the word is missing, nothing is consumed. Reading goes on with whatever stands there.
    Tok tok = peek(true);
    if (tok.k == Tok::K::Word && is_reserved(tok.word, kw)) {
      next(true);
      return true;
    }
    error("missing " + std::string(kw));
    return false;
  }

  std::shared_ptr<const Program> body(unsigned stop) { return std::make_shared<Program>(parse_program(stop)); }

  Command parse_command() {
    // Every command costs one from the command budget before anything is read, including a command
    // given up for depth.
    spend_command();
    Nest nest(*this);
    Command c;
    Tok tok = peek(true);
    c.span.begin = tok.span.begin;
    if (too_deep(nullptr)) {
      c.span.end = pos_;
      return c;
    }
    if (tok.k == Tok::K::ArithCmd) {
      next(true);
      c.kind = Command::Kind::Arith;
      c.arith = std::move(tok.arith);
      parse_trailing_redirects(c);
      return c;
    }
    if (tok.k == Tok::K::Op && tok.op == "(") {
      next(true);
      c.kind = Command::Kind::Subshell;
      // Tokens logged inside the parentheses carry the higher subshell count.
      ++subshells_;
      c.bodies.push_back(body(kStopParen));
      --subshells_;
      Tok close = peek(false);
      if (close.k == Tok::K::Op && close.op == ")") {
        next(false);
      } else {
        error("missing )");
      }
      parse_trailing_redirects(c);
      return c;
    }
    if (tok.k == Tok::K::Word) {
      // Keywords are dispatched only here, at the start of a command. A later word of a simple
      // command, such as `echo if`, stays an argument.
      if (auto b = bare_text(tok.word)) {
        if (*b == "{") return parse_group(c);
        if (*b == "if") return parse_if(c);
        if (*b == "while" || *b == "until") return parse_loop(c, *b == "while" ? Command::Kind::While : Command::Kind::Until);
        if (*b == "for" || *b == "select") return parse_for(c, *b == "for" ? Command::Kind::For : Command::Kind::Select);
        if (*b == "case") return parse_case(c);
        if (*b == "[[") return parse_cond(c);
        if (*b == "function") return parse_function_keyword(c);
        if (*b == "coproc") return parse_coproc(c);
      }
    }
    return parse_simple(c);
  }

  Command parse_group(Command& c) {
    next(true);
    c.kind = Command::Kind::Group;
    c.bodies.push_back(body(kStopBrace));
    expect_word("}");
    parse_trailing_redirects(c);
    return std::move(c);
  }

  // The bodies are stored in order: condition, then-body, one condition and body per `elif`, and
  // finally the else-body. For example, `if a; then b; elif c; then d; else e; fi` gives five
  // bodies, a to e.
  Command parse_if(Command& c) {
    next(true);
    c.kind = Command::Kind::If;
    c.bodies.push_back(body(kStopThen));
    expect_word("then");
    c.bodies.push_back(body(kStopElse));
    for (;;) {
      Tok tok = peek(true);
      if (tok.k == Tok::K::Word && is_reserved(tok.word, "elif")) {
        next(true);
        c.bodies.push_back(body(kStopThen));
        expect_word("then");
        c.bodies.push_back(body(kStopElse));
        continue;
      }
      if (tok.k == Tok::K::Word && is_reserved(tok.word, "else")) {
        next(true);
        c.bodies.push_back(body(kStopFi));
      }
      break;
    }
    expect_word("fi");
    parse_trailing_redirects(c);
    return std::move(c);
  }

  Command parse_loop(Command& c, Command::Kind kind) {
    next(true);
    c.kind = kind;
    c.bodies.push_back(body(kStopDo));
    parse_do_done(c);
    return std::move(c);
  }

  void parse_do_done(Command& c) {
    Tok tok = peek(true);
    // bash allows `for x in a; { echo $x; }`. Either way, the loop's body is pushed after any
    // earlier bodies.
    if (tok.k == Tok::K::Word && is_reserved(tok.word, "{")) {
      // bash accepts a group in place of do … done.
      next(true);
      c.bodies.push_back(body(kStopBrace));
      expect_word("}");
    } else {
      expect_word("do");
      c.bodies.push_back(body(kStopDone));
      expect_word("done");
    }
    parse_trailing_redirects(c);
  }

  Command parse_for(Command& c, Command::Kind kind) {
    next(true);
    c.kind = kind;
    skip_blanks(nullptr);
    // lex is called directly, bypassing the token cache, to try `((` as arithmetic. If it does not
    // succeed, pos_ goes back to the `((`, and the text is read as a loop variable.
    if (starts(pos_, "((")) {
      Tok a = lex(true);
      if (a.k == Tok::K::ArithCmd) {
        consumed(a);
        c.kind = Command::Kind::ArithFor;
        c.arith = std::move(a.arith);
        take_op(";");
        skip_newlines();
        parse_do_done(c);
        return std::move(c);
      }
      pos_ = a.span.begin;
    }
    if (auto name = take_word()) {
      // `word_value` produces the variable's name, so a quoted name gives its unquoted text.
      c.name = word_value(*name, t_).value;
    } else {
      error("missing loop variable");
    }
    skip_newlines();
    Tok in = peek(true);
    // `in` is optional. Its words run until the first token that is not a word, usually `;` or a
    // newline.
    if (in.k == Tok::K::Word && is_reserved(in.word, "in")) {
      next(true);
      while (auto w = take_word()) c.words.push_back(std::move(*w));
    }
    take_op(";");
    skip_newlines();
    parse_do_done(c);
    return std::move(c);
  }

  Command parse_case(Command& c) {
    next(true);
    c.kind = Command::Kind::Case;
    if (auto subject = take_word()) c.words.push_back(std::move(*subject));
    skip_newlines();
    expect_word("in");
    for (;;) {
      skip_newlines();
      Tok tok = peek(true);
      if (tok.k == Tok::K::End) {
        error("missing esac");
        break;
      }
      if (tok.k == Tok::K::Word && is_reserved(tok.word, "esac")) {
        next(true);
        break;
      }
      CaseItem item;
      // The leading `(` is optional, as in `(a) cmd;;`.
      if (tok.k == Tok::K::Op && tok.op == "(") next(true);
      for (;;) {
        // Patterns are read where no command starts and are separated by `|`. The `)` after them
        // is taken here, so it never ends an enclosing `$(…)`.
        if (auto pat = take_word()) item.patterns.push_back(std::move(*pat));
        if (take_op("|")) continue;
        break;
      }
      Tok close = peek(false);
      if (close.k == Tok::K::Op && close.op == ")") {
        next(false);
      } else {
        error("missing ) after a case pattern");
        // With no patterns and no word present, the token is skipped so the loop still advances.
        // When a word is there, the body is read from it.
        if (item.patterns.empty() && close.k != Tok::K::Word) {
          next(false);  // step over whatever stands there
          continue;
        }
      }
      item.body = body(kStopCaseEnd);
      c.items.push_back(std::move(item));
      Tok end_tok = peek(true);
      // The three case terminators are all consumed, but which one ended an item is not stored.
      if (end_tok.k == Tok::K::Op && (end_tok.op == ";;" || end_tok.op == ";&" || end_tok.op == ";;&")) {
        next(true);
        continue;
      }
      if (end_tok.k == Tok::K::Word && is_reserved(end_tok.word, "esac")) {
        next(true);
        break;
      }
      if (end_tok.k == Tok::K::End) {
        error("missing esac");
        break;
      }
    }
    parse_trailing_redirects(c);
    return std::move(c);
  }

  // [[ … ]]: words up to `]]`, the operators `&&`, `||`, `!`, `(`, `)` as words of their own;
  // `<` and `>` compare there.
  Command parse_cond(Command& c) {
    // This bypasses the tokenizer and reads bytes directly. Newlines inside are allowed. `<` and
    // `>` become one-byte words, and the word after `=~` is read in Regex mode.
    next(true);
    c.kind = Command::Kind::Cond;
    bool regex_next = false;
    for (;;) {
      Tok tok;
      skip_blanks(&tok.comments);
      while (at(pos_) == '\n') {
        ++pos_;
        skip_blanks(&tok.comments);
      }
      if (pos_ >= end()) {
        error("missing ]]");
        break;
      }
      const std::size_t start = pos_;
      // `]]` closes only when a meta byte or the end follows, so `]]x` is read as a word.
      if (starts(pos_, "]]") && (pos_ + 2 >= end() || is_meta(t_[pos_ + 2]))) {
        pos_ += 2;
        tok.k = Tok::K::Word;
        tok.span = {start, pos_};
        consumed(tok);
        break;
      }
      Word w;
      if (!regex_next && (starts(pos_, "&&") || starts(pos_, "||"))) {
        pos_ += 2;
        tok.k = Tok::K::Op;
      } else if (!regex_next && (t_[pos_] == '(' || t_[pos_] == ')' || t_[pos_] == '<' || t_[pos_] == '>' ||
                                 t_[pos_] == '|' || t_[pos_] == '&' || t_[pos_] == ';')) {
        ++pos_;
        // The kind only selects how the token is logged. Every item, operators included, goes into
        // c.words.
        tok.k = (t_[start] == '<' || t_[start] == '>') ? Tok::K::Word : Tok::K::Op;
      } else {
        w = lex_word(regex_next ? WordMode::Regex : WordMode::Cond);
        tok.k = Tok::K::Word;
        // When nothing was read, the byte is skipped so that the loop always advances.
        if (pos_ == start) {
          ++pos_;
          continue;
        }
      }
      tok.span = {start, pos_};
      // Operators read here have no parts yet. They get their text as one literal part, so
      // is_reserved can recognise `=~` and the rest.
      if (w.parts.empty()) {
        add_literal(w.parts, t_.substr(start, pos_ - start), tok.span);
        w.span = tok.span;
      }
      consumed(tok);
      regex_next = is_reserved(w, "=~");
      c.words.push_back(std::move(w));
    }
    parse_trailing_redirects(c);
    return std::move(c);
  }

  Command parse_function_keyword(Command& c) {
    next(true);
    c.kind = Command::Kind::Function;
    if (auto name = take_word()) c.name = word_value(*name, t_).value;
    // Both `function f { …; }` and `function f() { …; }` are accepted. The body is whatever single
    // command follows.
    if (take_op("(")) take_op(")");
    skip_newlines();
    c.inner = std::make_shared<Command>(parse_command());
    c.span.end = pos_;
    return std::move(c);
  }

  Command parse_coproc(Command& c) {
    next(true);
    c.kind = Command::Kind::Coproc;
    // coproc NAME compound-command, or coproc simple-command.
    const std::size_t save = pos_;
    Tok name = peek(false);
    // A bare name counts as the coprocess's name only when a compound command follows. For
    // example, in `coproc cat file`, `cat` is the command.
    if (name.k == Tok::K::Word && bare_text(name.word) && is_name(*bare_text(name.word))) {
      next(false);
      Tok after = peek(true);
      const bool compound = (after.k == Tok::K::Op && after.op == "(") || after.k == Tok::K::ArithCmd ||
                            (after.k == Tok::K::Word && bare_text(after.word) &&
                             (*bare_text(after.word) == "{" || *bare_text(after.word) == "if" ||
                              *bare_text(after.word) == "while" || *bare_text(after.word) == "until" ||
                              *bare_text(after.word) == "for" || *bare_text(after.word) == "case" ||
                              *bare_text(after.word) == "[["));
      if (compound) {
        c.name = std::string(*bare_text(name.word));
      } else {
        // Not a name: the command starts with that word. Read it again as one.
        if (log_ && !out_.tokens.empty()) out_.tokens.pop_back();
        pos_ = save;
      }
    }
    c.inner = std::make_shared<Command>(parse_command());
    c.span.end = pos_;
    return std::move(c);
  }

  Command parse_simple(Command& c) {
    c.kind = Command::Kind::Simple;
    for (;;) {
      // Only the first word is read at command position, so `((` lexes as arithmetic only there.
      const bool cmd_pos = c.words.empty();
      Tok tok = peek(cmd_pos);
      if (tok.k == Tok::K::Word) {
        next(cmd_pos);
        if (c.words.empty()) {
          const std::string_view raw = t_.substr(tok.word.span.begin, tok.word.span.size());
          // Assignments count only before the first word. For example, `x=1 y=2 cmd a=b` gives the
          // assignments x and y and the words `cmd` and `a=b`.
          if (auto shape = assignment_shape(raw)) {
            c.assignments.push_back(std::move(tok.word));
            continue;
          }
        }
        c.words.push_back(std::move(tok.word));
        // NAME () compound: a function definition.
        if (c.words.size() == 1 && c.assignments.empty() && c.redirects.empty()) {
          Tok open = peek(false);
          if (open.k == Tok::K::Op && open.op == "(") {
            const std::size_t save = pos_;
            // The log size is remembered so the `(` token logged on the way can be dropped if no
            // `)` follows.
            const std::size_t logged = out_.tokens.size();
            next(false);
            Tok close = peek(false);
            if (close.k == Tok::K::Op && close.op == ")") {
              next(false);
              skip_newlines();
              c.kind = Command::Kind::Function;
              c.name = word_value(c.words[0], t_).value;
              c.inner = std::make_shared<Command>(parse_command());
              c.span.end = pos_;
              return std::move(c);
            }
            pos_ = save;
            if (log_) out_.tokens.resize(logged);
          }
        }
        continue;
      }
      // Redirections may come anywhere among the words, as in `cmd >out arg`.
      if (tok.k == Tok::K::Op && is_redirect_op(tok.op)) {
        next(false);
        c.redirects.push_back(parse_redirect(tok));
        continue;
      }
      break;
    }
    c.span.end = pos_;
    return std::move(c);
  }

  // The Reader stores only a view of the text, so the text must outlive it. `limit_` set to npos
  // means the whole text is readable. `pending_` holds here-documents waiting for their newline.
  // `comment_stack_` has one entry per program being read.
  std::string_view t_;
  bool bash_;
  Dialect dialect_;
  Parse& out_;
  unsigned nesting_;
  bool log_;
  Budget& budget_;
  std::size_t pos_ = 0;
  std::size_t limit_ = npos;
  unsigned subshells_ = 0;
  std::vector<std::shared_ptr<HereDoc>> pending_;
  std::vector<std::vector<Span>> comment_stack_;
  // One cached token with the position and the command_start it was lexed at. `sensitive` marks
  // tokens that start with `(`.
  struct Seen {
    bool valid = false;
    std::size_t pos = 0;
    bool command_start = false;
    bool sensitive = false;
    Tok tok;
  };
  std::array<Seen, 4> seen_{};
  std::size_t next_slot_ = 0;
};

}  // namespace

// Gives the message for a limit that was hit, filling in the size of the text for Bytes.
// Limit::None gives an empty string.
std::string limit_text(Limit limit, std::size_t text_bytes) {
  switch (limit) {
    case Limit::None:
      break;
    case Limit::Bytes:
      return "too large to read: " + std::to_string(text_bytes) + " bytes, more than " + std::to_string(kMaxTextBytes);
    case Limit::Commands:
      return "too many commands to read: more than " + std::to_string(kMaxCommands);
    case Limit::Pieces:
      return "too complex to read: more than " + std::to_string(kMaxPieces) + " words, operators and expansions";
    case Limit::Nesting:
      return "nested too deeply to read: more than " + std::to_string(kMaxNesting) + " levels";
  }
  return {};
}

// The byte limit is checked before any reading. When any limit is hit, the partial result is
// replaced with an empty Parse carrying only the limit and too_deep. Depth cut short without an
// exception keeps what was read and reports Limit::Nesting.
Parse parse(std::string_view text, Dialect dialect) {
  Parse out;
  Limit over = text.size() > kMaxTextBytes ? Limit::Bytes : Limit::None;
  if (over == Limit::None) {
    Budget budget;
    try {
      Reader r(text, dialect, out, 0, true, budget);
      out.program = r.program();
    } catch (const OverBudget& e) {
      over = e.limit;
    }
  }
  if (over != Limit::None) {
    out = Parse{};
    out.limit = over;
    out.too_deep = true;
  } else if (out.too_deep) {
    out.limit = Limit::Nesting;
  }
  return out;
}

// Reads text as an arithmetic expression without logging. `limit` is optional. When a limit is
// hit, the result is one unclosed braced Param part spanning the whole text, in place of what was
// read.
std::vector<Part> parse_arithmetic(std::string_view text, Dialect dialect, Limit* limit) {
  Parse scratch;
  std::vector<Part> parts;
  Limit over = text.size() > kMaxTextBytes ? Limit::Bytes : Limit::None;
  if (over == Limit::None) {
    Budget budget;
    try {
      Reader r(text, dialect, scratch, 0, false, budget);
      parts = r.arithmetic_text();
    } catch (const OverBudget& e) {
      over = e.limit;
    }
  }
  if (over == Limit::None && scratch.too_deep) over = Limit::Nesting;
  if (limit) *limit = over;
  if (over != Limit::None) {
    Part unread;
    unread.kind = Part::Kind::Param;
    unread.braced = true;
    unread.closed = false;
    unread.span = {0, text.size()};
    unread.inner = unread.span;
    parts.assign(1, std::move(unread));
  }
  return parts;
}

}  // namespace kelo::shell
