/*
 * Pulls libyaml events for one document per call and flattens its node events into
 * Document::events. It links each alias to its anchored node's event, each collection start to its
 * end and each end back to its start. Parser owns an Impl that holds the libyaml parser together
 * with the copy of the text that libyaml reads. Impl's `done` flag stops all reading after the
 * stream end, a reader error or the depth limit. ParseError::display turns libyaml's zero-based
 * marks into a 1-based message.
 */
#include "platform/yaml/event.hpp"

#include <yaml.h>

#include <fmt/format.h>

#include <unordered_map>

namespace kelo::yaml {

namespace {

std::string mark_text(const Mark& m) { return fmt::format("line {} column {}", m.line + 1, m.column + 1); }

Mark to_mark(const yaml_mark_t& m) { return Mark{m.index, m.line, m.column}; }

ScalarStyle to_style(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

// libyaml leaves absent tags and anchors as null pointers; they become empty strings here.
std::string cstr(const yaml_char_t* p) { return p ? std::string(reinterpret_cast<const char*>(p)) : std::string(); }

}  // namespace

std::string ParseError::display() const {
  std::string out = problem;
  // A zero mark means the error has no line position, as with reader errors, so the byte offset is
  // shown instead when it is non-zero.
  if (problem_mark.line != 0 || problem_mark.column != 0)
    out += " at " + mark_text(problem_mark);
  else if (problem_offset != 0)
    out += fmt::format(" at position {}", problem_offset);
  if (context) {
    out += ", " + *context;
    // The context position is added only when it has one and it is not the problem's own position.
    bool ctx_has = context_mark.line != 0 || context_mark.column != 0;
    bool differs = context_mark.line != problem_mark.line || context_mark.column != problem_mark.column;
    if (ctx_has && differs) out += " at " + mark_text(context_mark);
  }
  return out;
}

struct Parser::Impl {
  yaml_parser_t parser{};
  // libyaml keeps a pointer into this buffer, and it lives in the heap-held Impl so it stays put
  // for the parser's whole life.
  std::string text;  // libyaml reads from this buffer
  bool done = false;
  bool ok = false;
  std::size_t max_depth = 0;

  ParseError take_error() const {
    ParseError e;
    e.problem = parser.problem ? parser.problem : "unknown YAML error";
    e.problem_mark = to_mark(parser.problem_mark);
    e.problem_offset = parser.problem_offset;
    if (parser.context) {
      e.context = std::string(parser.context);
      e.context_mark = to_mark(parser.context_mark);
    }
    // A memory error replaces whatever problem text the parser left.
    if (parser.error == YAML_MEMORY_ERROR) e.problem = "out of memory";
    return e;
  }
};

Parser::Parser(std::string_view text, std::size_t max_depth) : impl_(std::make_unique<Impl>()) {
  impl_->text.assign(text);
  impl_->max_depth = max_depth;
  // When initialization fails the destructor skips yaml_parser_delete, and next_document reports
  // "out of memory" once.
  impl_->ok = yaml_parser_initialize(&impl_->parser) != 0;
  if (impl_->ok) {
    yaml_parser_set_input_string(&impl_->parser, reinterpret_cast<const unsigned char*>(impl_->text.data()),
                                 impl_->text.size());
  }
}

Parser::~Parser() {
  if (impl_->ok) yaml_parser_delete(&impl_->parser);
}

std::optional<Document> Parser::next_document() {
  if (impl_->done) return std::nullopt;
  if (!impl_->ok) {
    impl_->done = true;
    Document d;
    d.error = ParseError{"out of memory", {}, 0, std::nullopt, {}};
    return d;
  }
  Document doc;
  bool in_document = false;
  // Stack of indices of start events whose end has not been read yet; its size is the current
  // nesting depth.
  std::vector<std::size_t> open;  // indices of unclosed start events
  // Anchors are local to this call, so an alias cannot reach an anchor from an earlier document
  // and gets npos.
  std::unordered_map<std::string, std::size_t> anchors;
  for (;;) {
    yaml_event_t ev;
    // A failed parse leaves `ev` unset, so the Guard that deletes it is only created afterwards.
    // Any reader error ends the whole stream.
    if (!yaml_parser_parse(&impl_->parser, &ev)) {
      impl_->done = true;
      doc.error = impl_->take_error();
      return doc;
    }
    // Frees the event's libyaml memory on every path out of this iteration, including the returns
    // inside the switch.
    struct Guard {
      yaml_event_t* e;
      ~Guard() { yaml_event_delete(e); }
    } guard{&ev};
    switch (ev.type) {
      case YAML_STREAM_START_EVENT: break;
      case YAML_STREAM_END_EVENT:
        impl_->done = true;
        // A stream with no document start returns nothing rather than an empty document; empty
        // text gives no document at all.
        if (!in_document) return std::nullopt;
        return doc;
      case YAML_DOCUMENT_START_EVENT:
        in_document = true;
        doc.start = to_mark(ev.start_mark);
        break;
      case YAML_DOCUMENT_END_EVENT:
        // The next call carries on from the same parser with fresh `open` and `anchors`.
        return doc;
      case YAML_ALIAS_EVENT: {
        Event e;
        e.type = EventType::Alias;
        e.anchor = cstr(ev.data.alias.anchor);
        e.start = to_mark(ev.start_mark);
        auto it = anchors.find(e.anchor);
        // An anchor that has not yet been seen in this document, including one defined later,
        // yields npos.
        e.link = it == anchors.end() ? npos : it->second;
        doc.events.push_back(std::move(e));
        break;
      }
      case YAML_SCALAR_EVENT: {
        Event e;
        e.type = EventType::Scalar;
        e.style = to_style(ev.data.scalar.style);
        e.tag = cstr(ev.data.scalar.tag);
        e.anchor = cstr(ev.data.scalar.anchor);
        e.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        e.start = to_mark(ev.start_mark);
        e.link = doc.events.size();
        // Redefining an anchor overwrites the map entry, so later aliases point to the newest
        // node.
        if (!e.anchor.empty()) anchors[e.anchor] = doc.events.size();
        doc.events.push_back(std::move(e));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        Event e;
        e.type = seq ? EventType::SequenceStart : EventType::MappingStart;
        e.tag = cstr(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
        e.anchor = cstr(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
        e.flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                     : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        e.start = to_mark(ev.start_mark);
        // An anchor names its node from the start, so an alias inside the node refers to it.
        if (!e.anchor.empty()) anchors[e.anchor] = doc.events.size();
        open.push_back(doc.events.size());
        Mark at = e.start;
        doc.events.push_back(std::move(e));
        // The check runs after the push, so the offending start event is the last one kept. With
        // max_depth 2, the third nested collection makes open.size() 3, which is above 2, and
        // reading stops.
        if (impl_->max_depth && open.size() > impl_->max_depth) {
          impl_->done = true;
          doc.error = ParseError{"recursion limit exceeded", at, 0, std::nullopt, {}};
          return doc;
        }
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Event e;
        e.type = ev.type == YAML_SEQUENCE_END_EVENT ? EventType::SequenceEnd : EventType::MappingEnd;
        e.start = to_mark(ev.start_mark);
        // Only pairs with a pending start get linked; an end with nothing open keeps link npos.
        if (!open.empty()) {
          doc.events[open.back()].link = doc.events.size();
          e.link = open.back();
          open.pop_back();
        }
        doc.events.push_back(std::move(e));
        break;
      }
      default: break;
    }
  }
}

}  // namespace kelo::yaml
