// Reads one JSON object per line: {"name": ..., "source": ..., "context": {...}} and writes one JSON
// line per case: {"ok": rendered} or {"error": text}.
#include <iostream>
#include <string>

#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"
#include "platform/template/environment.hpp"

int main() {
  using namespace kelo;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto c = json::parse(line);
    json::Value out = json::Value::object();
    if (!c || !c->is_object()) {
      out.set("error", "bad case");
    } else {
      tmpl::Environment env;
      const auto* name = c->find("name");
      const auto* source = c->find("source");
      const auto* ctx = c->find("context");
      std::string n = name && name->is_string() ? *name->as_string() : "body";
      auto added = env.add_template(n, source && source->is_string() ? *source->as_string() : "");
      if (!added) {
        out.set("error", added.error().to_string());
      } else {
        auto t = env.get_template(n);
        auto r = t->render(tmpl::Value::from_json(ctx ? *ctx : json::Value::object()));
        if (r) out.set("ok", *r);
        else out.set("error", r.error().to_string());
      }
    }
    std::cout << json::to_compact(out) << "\n" << std::flush;
  }
  return 0;
}
