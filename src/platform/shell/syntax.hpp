#pragma once
// A reader of shell syntax (POSIX sh as dash reads it, and bash): words and their quoting, nested
// substitutions, here-documents, redirections, commands and their positions, arithmetic.
//
//   shell::Parse p = shell::parse("FOO=1 cat <<EOF >out.txt\n$(date)\nEOF\n", shell::Dialect::Bash);
//   const shell::Command& c = p.program.pipelines[0].commands[0];   // Kind::Simple
//   // c.assignments[0] is FOO=1, c.words[0] is cat, c.redirects[0] the here-document (its body
//   // in *c.redirects[0].heredoc), c.redirects[1] the `>` to out.txt.
//
// The reader never fails: text the shell would refuse (an unterminated quote, a stray `)` or `fi`)
// is still read as far as it goes, the damage recorded in `Parse::errors`, so that callers can
// judge every command the text holds. Byte offsets (`Span`) point into the text given to `parse`;
// the bodies of backquoted commands are unescaped first and their spans point into
// `Part::text`.
//
// Every reading has a budget, so that hostile text costs a bounded amount of memory and time: a
// text longer than `kMaxTextBytes` is not read at all, and a reading that would hold more than
// `kMaxCommands` commands or `kMaxPieces` pieces (tokens, word parts, expansions) is given up
// there; nothing of it is kept. Nesting deeper than `kMaxNesting` is not followed: the rest is
// kept as one literal. Either way `Parse::limit` names the limit and `Parse::too_deep` is set.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::shell {

// How the text is read. POSIX shells know neither $'…' nor $"…" (a `$` and a quote there), and
// read `&>` as `&` followed by `>`; bash's other forms (process substitution, `[[`, `<<<`, `|&`,
// `{fd}>`, …) are read in both, as a POSIX shell that meets them refuses the text anyway.
enum class Dialect : std::uint8_t { Posix, Bash };

inline constexpr unsigned kMaxNesting = 96;
inline constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxCommands = 10'000;
inline constexpr std::size_t kMaxPieces = 100'000;

// The limit of the budget a reading went past.
enum class Limit : std::uint8_t { None, Bytes, Commands, Pieces, Nesting };

// Why a text of `text_bytes` bytes was not read whole, for people: "too large to read: 2000000
// bytes, more than 1048576", "too many commands to read: more than 10000", "too complex to read:
// more than 100000 words, operators and expansions", "nested too deeply to read: more than 96
// levels". Empty for `Limit::None`.
std::string limit_text(Limit limit, std::size_t text_bytes);

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
  bool contains(std::size_t pos) const { return pos >= begin && pos < end; }
  bool operator==(const Span&) const = default;
};

struct Program;
struct Word;
struct HereDoc;

// One piece of a word.
struct Part {
  enum class Kind : std::uint8_t {
    Literal,     // unquoted text; `text` has its backslash escapes removed
    Single,      // '…'; `text` is the content
    Ansi,        // bash's $'…'; `text` is the decoded content
    Double,      // "…" (and bash's $"…"); `parts` inside
    Param,       // $NAME, $1, $?, ${…}; `text` is the name; for ${…} `parts` hold the rest after the name
    CommandSub,  // $(…); `body`
    Backtick,    // `…`; `text` is the unescaped body, `body` its reading
    Arith,       // $((…)) and bash's $[…]; `parts` of the expression (quotes have no meaning there)
    ProcessSub,  // <(…) or >(…); `body`, `op` is '<' or '>'
    ArrayValue,  // the (…) of NAME=(…); `words`
  };
  Kind kind = Kind::Literal;
  Span span;         // the whole part, delimiters included
  Span inner;        // between the delimiters (for Param: the name)
  std::string text;
  std::vector<Part> parts;
  std::vector<Word> words;
  std::shared_ptr<const Program> body;
  char op = 0;
  bool closed = true;   // false when the text ended before the closing delimiter
  bool escaped = false;  // Literal: the text comes from one backslash escape (`\x` gives "x")
  bool braced = false;   // Param: the ${…} form
};

struct Word {
  Span span;
  std::vector<Part> parts;
  bool pattern = false;  // an unquoted *, ?, […] or {a,b}: the shell may turn it into other words
  bool tilde = false;    // starts with an unquoted ~
};

struct Redirect {
  enum class Op : std::uint8_t {
    In,            // <
    Out,           // >
    Append,        // >>
    Clobber,       // >|
    ReadWrite,     // <>
    DupIn,         // <&
    DupOut,        // >&
    OutErr,        // &>
    AppendOutErr,  // &>>
    HereDoc,       // <<
    HereDocStrip,  // <<-
    HereString,    // <<<
  };
  Op op = Op::Out;
  Span span;            // from the descriptor (if any) to the end of the target
  std::string fd;       // the descriptor as written: digits, "{name}", or empty
  Word target;          // the target word (a here-document's delimiter word)
  std::shared_ptr<const HereDoc> heredoc;  // for << and <<-
};

struct HereDoc {
  std::string delimiter;   // quote removal applied
  bool quoted = false;     // part of the delimiter was quoted: the body is taken literally
  bool strip_tabs = false; // <<-
  Span body;               // the body lines, the delimiter line included
  Span content;            // the body lines without the delimiter line
  std::vector<Part> parts; // the content: Literal pieces and, unless quoted, expansions
  bool closed = false;     // the delimiter line was found
};

struct Program;

struct Command;

struct CaseItem {
  std::vector<Word> patterns;
  std::shared_ptr<const Program> body;
};

struct Command {
  enum class Kind : std::uint8_t {
    Simple,
    Subshell,  // ( … ): bodies[0]
    Group,     // { …; }: bodies[0]
    Arith,     // (( … )): `arith`
    Cond,      // [[ … ]]: `words` (operators as words of their own)
    If,        // bodies: condition, then, [elif condition, elif then]…, [else]
    While,     // bodies: condition, body
    Until,     // bodies: condition, body
    For,       // `name`, `words` (the list after `in`), bodies[0]
    ArithFor,  // for (( … )): `arith`, bodies[0]
    Select,    // like For
    Case,      // `words[0]` the subject, `items`
    Function,  // `name`, `inner` the body
    Coproc,    // `name` (may be empty), `inner`
  };
  Kind kind = Kind::Simple;
  Span span;
  std::vector<Word> assignments;  // Simple: the leading NAME=… words
  std::vector<Word> words;
  std::vector<Redirect> redirects;
  std::vector<std::shared_ptr<const Program>> bodies;
  std::vector<CaseItem> items;
  std::string name;
  std::vector<Part> arith;
  std::shared_ptr<const Command> inner;
};

struct Pipeline {
  Span span;
  bool negated = false;  // `!`
  bool timed = false;    // bash's `time` keyword
  std::vector<Command> commands;
};

// A list of pipelines, in order (the list and and-or operators between them are not kept).
struct Program {
  Span span;
  std::vector<Pipeline> pipelines;
  std::vector<Span> comments;  // the comments read at this level (a `#` to the end of its line)
};

// The tokens read at the outer level of the text (those inside a word, a substitution or a
// backquoted command belong to that word), in order. `subshells` counts the parentheses of
// subshells the reader had opened around the token.
struct Token {
  enum class Kind : std::uint8_t { Word, Operator, Newline, HereDocBody, Comment };
  Kind kind = Kind::Word;
  Span span;
  unsigned subshells = 0;
};

struct Parse {
  Program program;
  std::vector<std::shared_ptr<const HereDoc>> heredocs;  // those read at the outer level, in order
  std::vector<Token> tokens;
  std::vector<std::string> errors;  // empty when the shell would read the text as it stands
  bool too_deep = false;            // not read to its end: nesting, or any other limit below
  // Past Bytes, Commands or Pieces the program, here-documents, tokens and errors are empty.
  Limit limit = Limit::None;
};

Parse parse(std::string_view text, Dialect dialect);

// The expression text of an arithmetic context read as the shell reads it there: expansions and
// substitutions are parts of their own, everything else (quotes included) literal text. A text
// past the budget or nested too deeply gives one unclosed braced Param spanning it (an expansion
// not read, so that callers take the text as unknown), and `*limit`, when given, names the limit.
std::vector<Part> parse_arithmetic(std::string_view text, Dialect dialect, Limit* limit = nullptr);

// ---- Words ---------------------------------------------------------------------------------

// The value of a word after quote removal. Expansions and substitutions stay as written;
// `literal` is false when there is one (outside single quotes), as its value is known only at
// run time.
struct WordValue {
  std::string value;
  bool literal = true;
};
WordValue word_value(const Word& word, std::string_view source);
WordValue parts_value(const std::vector<Part>& parts, std::string_view source);

// True when the parts hold an expansion or substitution (anywhere, double quotes included).
bool has_expansion(const std::vector<Part>& parts);

// Decodes the body of bash's $'…' (the text between the quotes). A NUL, however written, ends
// the text there, as bash keeps it.
std::string decode_ansi(std::string_view body);

// A backquoted command's body as the shell runs it: `\\`, `` \` `` and `\$` lose their backslash
// (inside double quotes `\"` too).
std::string unescape_backticks(std::string_view body, bool in_double_quotes);

bool is_name(std::string_view s);           // a shell variable name
bool is_name_start(char c);
bool is_name_char(char c);

// `NAME=…`, `NAME+=…`, `NAME[…]=…` written with the name unquoted; the name and, for the
// subscripted form, the subscript text as written.
struct AssignmentShape {
  std::string_view name;
  std::optional<std::string_view> subscript;
  std::size_t value_offset = 0;  // where the value starts in the word's text
};
std::optional<AssignmentShape> assignment_shape(std::string_view word_text);

}  // namespace kelo::shell
