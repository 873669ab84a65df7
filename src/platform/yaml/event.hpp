// Event reader over libyaml: one YAML document at a time, buffered as a flat list of node events.
//
// Marks are libyaml's: zero-based line and column, `index` counted in characters (not bytes).
// A document's events hold only nodes (scalars, aliases, mapping and sequence starts and ends);
// the stream and document events are dropped. Each alias event carries the index of the event
// that opened its anchored node (or `npos` for an unknown anchor), each start event the index of
// its matching end. When the reader fails inside a document, the events read so far are kept and
// the error is stored beside them: a consumer meets it only when it walks past the last event.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::yaml {

struct Mark {
  std::size_t index = 0;   // characters from the start of the text
  std::size_t line = 0;    // zero-based
  std::size_t column = 0;  // zero-based, in characters
  friend bool operator==(const Mark&, const Mark&) = default;
};

enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

enum class EventType { Scalar, Alias, SequenceStart, SequenceEnd, MappingStart, MappingEnd };

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

struct Event {
  EventType type = EventType::Scalar;
  ScalarStyle style = ScalarStyle::Plain;  // scalars only
  bool flow = false;                        // collections written in flow style
  std::string tag;                          // as resolved by libyaml ("tag:yaml.org,2002:str", "!local")
  std::string anchor;                       // anchor defined on this node, or the name an alias uses
  std::string value;                        // scalar text (may hold NUL bytes)
  Mark start;
  // Alias: index of the anchored node's first event (npos: unknown anchor).
  // Start event: index of the matching end event (npos: the document broke off inside it).
  // Scalar: its own index. End event: index of its start event.
  std::size_t link = npos;

  bool is_scalar() const noexcept { return type == EventType::Scalar; }
  bool is_plain_untagged_empty() const noexcept {
    return type == EventType::Scalar && style == ScalarStyle::Plain && tag.empty() && value.empty();
  }
};

// A malformed-YAML error as libyaml reports it.
struct ParseError {
  std::string problem;
  Mark problem_mark;
  std::size_t problem_offset = 0;  // byte offset; meaningful for reader errors, whose mark is zero
  std::optional<std::string> context;
  Mark context_mark;

  // "problem at line L column C, context at line L column C": positions 1-based; no position at
  // 1:1; " at position N" for reader errors; the context's position only where it differs.
  std::string display() const;
  // The position a report points at: the problem mark, or none when it is line 1 column 1.
  bool has_position() const noexcept { return problem_mark.line != 0 || problem_mark.column != 0; }
};

struct Document {
  std::vector<Event> events;  // the root node's events, possibly cut short by `error`
  std::optional<ParseError> error;
  Mark start;                 // where the document began (its root's mark when it has one)
  // Number of node events, the base of the alias repetition limit.
  std::size_t event_count() const noexcept { return events.size(); }
};

// Reads the documents of one text in order. Not copyable; owns its libyaml parser.
class Parser {
public:
  // `max_depth` > 0 stops reading a document at the first collection nested deeper than that
  // (the reader's cost grows with the square of the nesting); the document then ends with that
  // collection's start event and an error "recursion limit exceeded" at its mark.
  explicit Parser(std::string_view text, std::size_t max_depth = 0);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next document, or nothing at the end of the stream. After a reader error the document
  // that held it is returned with `error` set, and every later call returns nothing.
  std::optional<Document> next_document();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::yaml
