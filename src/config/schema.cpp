#include "config/schema.hpp"

namespace kelo::config {

json::Value SchemaGenerator::reference(const void* identity, std::string_view name, const Builder& build) {
  auto ref = [](const std::string& n) {
    json::Value v = json::Value::object();
    v.set("$ref", "#/definitions/" + n);
    return v;
  };
  if (auto it = names_.find(identity); it != names_.end()) return ref(it->second);
  std::string chosen(name);
  for (int n = 2; definitions_.contains(chosen); ++n) chosen = std::string(name) + std::to_string(n);
  names_.emplace(identity, chosen);
  definitions_.insert_or_assign(chosen, json::Value(true));  // placeholder while building
  json::Value schema = build(*this);
  definitions_.insert_or_assign(chosen, std::move(schema));
  return ref(chosen);
}

json::Value SchemaGenerator::root(std::string_view title, json::Value fragment) {
  fragment.set("$schema", std::string(kDraft07));
  fragment.set("title", std::string(title));
  if (!definitions_.empty()) {
    json::Value defs = json::Value::object();
    for (auto& [n, d] : definitions_) defs.set(n, d);
    fragment.set("definitions", std::move(defs));
  }
  rewrite_ref_siblings(fragment);
  return fragment;
}

void rewrite_ref_siblings(json::Value& v) {
  if (auto* arr = v.as_array()) {
    for (auto& item : *arr) rewrite_ref_siblings(item);
    return;
  }
  auto* obj = v.as_object();
  if (!obj) return;
  for (auto& [k, child] : *obj) rewrite_ref_siblings(child);
  auto ref = obj->find("$ref");
  if (ref == obj->end() || obj->size() == 1) return;
  json::Value target = json::Value::object();
  target.set("$ref", std::move(ref->second));
  obj->erase(ref);
  (*obj)["allOf"].push(std::move(target));
}

json::Value optional_schema(json::Value inner) {
  if (inner.is_bool()) return inner;  // any value stays `true`
  if (auto* obj = inner.as_object()) {
    auto t = obj->find("type");
    if (t != obj->end()) {
      json::Value types = json::Value::array();
      if (t->second.is_array()) types = t->second;
      else types.push(t->second);
      types.push("null");
      t->second = std::move(types);
      return inner;
    }
  }
  json::Value null_schema = json::Value::object();
  null_schema.set("type", "null");
  json::Value out = json::Value::object();
  json::Value any = json::Value::array();
  any.push(std::move(inner));
  any.push(std::move(null_schema));
  out.set("anyOf", std::move(any));
  return out;
}

json::Value unsigned_schema(std::string_view format) {
  json::Value v = json::Value::object();
  v.set("type", "integer");
  v.set("format", std::string(format));
  v.set("minimum", 0.0);
  return v;
}

}  // namespace kelo::config
