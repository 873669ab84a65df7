// An untyped YAML value tree: null, boolean, integer, float, text, sequence, mapping (entries in
// file order) or a value under a local tag. Scalars keep the text, style, explicit tag and mark they
// were read with, so that a later decoder can read the value again as if from the file
// (`to_document`). Equality is by typed value (`1` == `0x1`, `1` != `"1"`), ignoring marks, styles
// and the spelling of scalars.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/yaml/event.hpp"
#include "platform/yaml/scalar.hpp"

namespace kelo::yaml {

class Value {
public:
  enum class Kind { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged };
  using Entry = std::pair<Value, Value>;

  Value() = default;
  static Value null() { return Value(); }
  static Value string(std::string text);
  // A scalar read from an event: typed by `type_scalar`, keeping text, style, tag and mark.
  static Value scalar(const Event& e);
  static Value sequence(std::vector<Value> items, Mark mark = {});
  static Value mapping(std::vector<Entry> entries, Mark mark = {});
  static Value tagged(std::string tag, Value inner, Mark mark = {});

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_mapping() const noexcept { return kind_ == Kind::Mapping; }
  bool is_sequence() const noexcept { return kind_ == Kind::Sequence; }
  bool is_tagged() const noexcept { return kind_ == Kind::Tagged; }
  bool is_scalar() const noexcept { return kind_ <= Kind::String; }

  bool as_bool() const noexcept { return boolean_; }
  const Integer& as_integer() const noexcept { return integer_; }
  double as_float() const noexcept { return number_; }
  // Scalar text as written; the tag of a Tagged value.
  const std::string& text() const noexcept { return text_; }
  const std::string& tag() const noexcept { return kind_ == Kind::Tagged ? text_ : tag_; }
  ScalarStyle style() const noexcept { return style_; }
  const Mark& mark() const noexcept { return mark_; }

  const std::vector<Value>& items() const noexcept { return items_; }
  std::vector<Value>& items() noexcept { return items_; }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::vector<Entry>& entries() noexcept { return entries_; }
  // The value under a Tagged value.
  const Value& inner() const noexcept { return items_.front(); }
  // Tags removed, repeatedly.
  const Value& untagged() const noexcept;

  // First entry whose key is the text `key` (tags on keys ignored); nullptr when none.
  const Value* find(std::string_view key) const noexcept;

  friend bool operator==(const Value& a, const Value& b) noexcept;

  // Events that read back as this value (aliases already expanded), rooted at one node.
  Document to_document() const;

private:
  void append_events(std::vector<Event>& out, std::string tag) const;

  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  Integer integer_;
  double number_ = 0;
  std::string text_;
  std::string tag_;
  ScalarStyle style_ = ScalarStyle::Plain;
  Mark mark_;
  std::vector<Value> items_;
  std::vector<Entry> entries_;
};

// YAML text of a value through libyaml's emitter, as one flow-style document without the
// document markers ("a", "1", "{a: 1}", "!tag [x]"). Used where a non-text key must be shown.
std::string emit(const Value& v);

}  // namespace kelo::yaml
