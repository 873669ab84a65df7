/*
 * Builds Value trees through factory functions and turns them back into parser events
 * (to_document) or YAML text (emit). Value::scalar types an event through type_scalar and keeps
 * its text, style, core tag and mark, so append_events can replay it as an equivalent event. A
 * Tagged value stores its tag in text_ and its single child as the only element of items_. emit
 * drives libyaml's emitter through a local Emitter that gathers the output in a string. It writes
 * collections in flow style and single-quotes strings that would read back as another type.
 */
#include "platform/yaml/value.hpp"

#include <yaml.h>

#include <cmath>

namespace kelo::yaml {

Value Value::string(std::string text) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(text);
  // With the double-quoted style a replayed event stays text under type_scalar: string("true")
  // reads back as the string, not a boolean.
  v.style_ = ScalarStyle::DoubleQuoted;
  return v;
}

Value Value::scalar(const Event& e) {
  Value v;
  Typed t = type_scalar(e);
  switch (t.type) {
    case CoreType::Null: v.kind_ = Kind::Null; break;
    case CoreType::Bool: v.kind_ = Kind::Bool; v.boolean_ = t.boolean; break;
    case CoreType::Int: v.kind_ = Kind::Int; v.integer_ = std::move(t.integer); break;
    case CoreType::Float: v.kind_ = Kind::Float; v.number_ = t.number; break;
    case CoreType::String: v.kind_ = Kind::String; break;
  }
  v.text_ = e.value;
  v.style_ = e.style;
  // Only core tags stay on the scalar; any other tag is dropped here.
  if (is_core_tag(e.tag)) v.tag_ = e.tag;
  v.mark_ = e.start;
  return v;
}

Value Value::sequence(std::vector<Value> items, Mark mark) {
  Value v;
  v.kind_ = Kind::Sequence;
  v.items_ = std::move(items);
  v.mark_ = mark;
  return v;
}

Value Value::mapping(std::vector<Entry> entries, Mark mark) {
  Value v;
  v.kind_ = Kind::Mapping;
  v.entries_ = std::move(entries);
  v.mark_ = mark;
  return v;
}

Value Value::tagged(std::string tag, Value inner, Mark mark) {
  Value v;
  v.kind_ = Kind::Tagged;
  v.text_ = std::move(tag);
  v.items_.push_back(std::move(inner));
  v.mark_ = mark;
  return v;
}

const Value& Value::untagged() const noexcept {
  const Value* v = this;
  while (v->kind_ == Kind::Tagged) v = &v->inner();
  return *v;
}

const Value* Value::find(std::string_view key) const noexcept {
  for (const auto& [k, val] : entries_) {
    const Value& u = k.untagged();
    // Only String keys can match, so the integer key 1 never matches "1"; among duplicate keys the
    // first wins.
    if (u.kind_ == Kind::String && u.text_ == key) return &val;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.boolean_ == b.boolean_;
    case Value::Kind::Int: return a.integer_ == b.integer_;
    case Value::Kind::Float:
      // NaN counts as equal to NaN here so that trees holding `.nan` compare equal. Since kinds
      // are compared first, Int 1 and Float 1.0 differ.
      return a.number_ == b.number_ || (std::isnan(a.number_) && std::isnan(b.number_));
    case Value::Kind::String: return a.text_ == b.text_;
    case Value::Kind::Sequence: return a.items_ == b.items_;
    case Value::Kind::Mapping: return a.entries_ == b.entries_;
    case Value::Kind::Tagged: return a.text_ == b.text_ && a.items_ == b.items_;
  }
  return false;
}

void Value::append_events(std::vector<Event>& out, std::string tag) const {
  Event e;
  e.start = mark_;
  switch (kind_) {
    case Kind::Tagged:
      // A Tagged value hands its own tag to its child, and the tag passed in is not used, so with
      // nested tags the innermost one reaches the event.
      items_.front().append_events(out, text_);
      return;
    case Kind::Sequence:
    case Kind::Mapping: {
      bool seq = kind_ == Kind::Sequence;
      e.type = seq ? EventType::SequenceStart : EventType::MappingStart;
      e.tag = std::move(tag);
      std::size_t start = out.size();
      out.push_back(std::move(e));
      if (seq) {
        for (const auto& it : items_) it.append_events(out, {});
      } else {
        for (const auto& [k, v] : entries_) {
          k.append_events(out, {});
          v.append_events(out, {});
        }
      }
      Event end;
      end.type = seq ? EventType::SequenceEnd : EventType::MappingEnd;
      end.start = mark_;
      end.link = start;
      // Links follow the parser's rule of start to end and end to start: an empty sequence written
      // into empty output puts its start at 0 and its end at 1, with out[0].link = 1 and end.link
      // = 0.
      out[start].link = out.size();
      out.push_back(std::move(end));
      return;
    }
    default:
      e.type = EventType::Scalar;
      e.value = text_;
      e.style = style_;
      // A tag from an enclosing Tagged value replaces the scalar's own core tag.
      e.tag = tag.empty() ? tag_ : std::move(tag);
      // A scalar links to its own index, as in parsed documents.
      e.link = out.size();
      out.push_back(std::move(e));
      return;
  }
}

Document Value::to_document() const {
  Document d;
  append_events(d.events, {});
  d.start = mark_;
  return d;
}

namespace {

struct Emitter {
  yaml_emitter_t em{};
  std::string out;
  bool ok = true;

  // Returning 1 tells libyaml the write succeeded; each chunk is appended to `out`.
  static int write(void* data, unsigned char* buf, size_t size) {
    static_cast<Emitter*>(data)->out.append(reinterpret_cast<char*>(buf), size);
    return 1;
  }

  void emit(yaml_event_t& ev) {
    // After the first failure, later events are not passed to the emitter.
    if (ok && !yaml_emitter_emit(&em, &ev)) ok = false;
  }

  static yaml_char_t* tag_ptr(const std::string& t) {
    // An empty tag becomes a null pointer so that no tag is written.
    return t.empty() ? nullptr : reinterpret_cast<yaml_char_t*>(const_cast<char*>(t.c_str()));
  }

  void node(const Value& v, const std::string& tag) {
    yaml_event_t ev;
    switch (v.kind()) {
      case Value::Kind::Tagged: node(v.inner(), v.tag()); return;
      case Value::Kind::Sequence:
        // The implicit flag is set only when there is no tag, so a tag given here is written out.
        yaml_sequence_start_event_initialize(&ev, nullptr, tag_ptr(tag), tag.empty(), YAML_FLOW_SEQUENCE_STYLE);
        emit(ev);
        for (const auto& i : v.items()) node(i, {});
        yaml_sequence_end_event_initialize(&ev);
        emit(ev);
        return;
      case Value::Kind::Mapping:
        yaml_mapping_start_event_initialize(&ev, nullptr, tag_ptr(tag), tag.empty(), YAML_FLOW_MAPPING_STYLE);
        emit(ev);
        for (const auto& [k, val] : v.entries()) {
          node(k, {});
          node(val, {});
        }
        yaml_mapping_end_event_initialize(&ev);
        emit(ev);
        return;
      default: {
        static const std::string tilde = "~";
        // A null with no text, such as Value::null() or one read from an empty scalar, is written
        // as ~.
        const std::string& text = (v.kind() == Value::Kind::Null && v.text().empty()) ? tilde : v.text();
        yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
        // A text that would read back as another type is quoted.
        bool quote = v.kind() == Value::Kind::String && type_plain(text).type != CoreType::String;
        if (quote) style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
        const std::string& t = tag.empty() ? std::string() : tag;
        yaml_scalar_event_initialize(&ev, nullptr, tag_ptr(t),
                                     reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.c_str())),
                                     static_cast<int>(text.size()), t.empty(), t.empty(), style);
        emit(ev);
        return;
      }
    }
  }
};

}  // namespace

std::string emit(const Value& v) {
  Emitter e;
  // If the emitter cannot be initialized the result is an empty string.
  if (!yaml_emitter_initialize(&e.em)) return {};
  yaml_emitter_set_output(&e.em, &Emitter::write, &e);
  yaml_emitter_set_unicode(&e.em, 1);
  // A negative width turns off line folding, so long flow values stay on one line.
  yaml_emitter_set_width(&e.em, -1);
  yaml_event_t ev;
  yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
  e.emit(ev);
  // An implicit document start writes no "---" marker.
  yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
  e.emit(ev);
  e.node(v, {});
  // The emitter may still write a "..." line after the document, and it is removed below.
  yaml_document_end_event_initialize(&ev, 1);
  e.emit(ev);
  yaml_stream_end_event_initialize(&ev);
  e.emit(ev);
  yaml_emitter_delete(&e.em);
  std::string out = std::move(e.out);
  // Drop the document end marker and trailing line breaks that the emitter adds.
  if (out.ends_with("...\n")) out.resize(out.size() - 4);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kelo::yaml
