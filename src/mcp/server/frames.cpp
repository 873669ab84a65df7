/*
 * Decodes inbound JSON-RPC objects into RpcRequest and encodes each outbound frame as one line.
 * `decode_request` requires a string "method" and reads the optional members, reporting type
 * mismatches in the JSON decoder's own wording. `encode_line` writes the frame members by hand
 * through the streaming writer in a fixed order, writes nested values as compact JSON, then
 * repairs any bytes that are not UTF-8.
 */
#include "mcp/server/frames.hpp"

#include "platform/json/error.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"

namespace kelo::mcp_server {

namespace {

// Describes the value the way the JSON decoder describes what it found, so the errors here read
// like its other errors.
std::string found(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null: return json::found_null();
    case json::Value::Type::Bool: return json::found_bool(*v.as_bool());
    case json::Value::Type::U64: return json::found_unsigned(*v.as_u64());
    case json::Value::Type::I64: return json::found_signed(*v.as_i64());
    case json::Value::Type::F64: return json::found_float(*v.as_f64());
    case json::Value::Type::String: return json::found_string(*v.as_string());
    case json::Value::Type::Array: return json::found_sequence();
    case json::Value::Type::Object: return json::found_map();
  }
  // Reached only for a type outside the enumeration.
  return json::found_null();
}

std::string invalid_type(const json::Value& v, std::string_view expected) {
  return json::Error::invalid_type(found(v), expected).to_string();
}

void write_value(std::string& out, const json::Value& v) { json::write_compact(out, v); }

}  // namespace

std::expected<RpcRequest, std::string> decode_request(const json::Value& object) {
  RpcRequest r;
  const json::Value* method = object.find("method");
  if (method == nullptr) return std::unexpected(json::Error::missing_field("method").to_string());
  if (!method->is_string()) return std::unexpected(invalid_type(*method, "a string"));
  r.method = *method->as_string();
  // A present jsonrpc must be a string or the whole request is rejected; the version value itself
  // is not checked here.
  if (const json::Value* v = object.find("jsonrpc"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
    r.jsonrpc = *v->as_string();
  }
  // An id of any JSON type is kept as it is.
  if (const json::Value* v = object.find("id"); v != nullptr && !v->is_null()) r.id = *v;
  if (const json::Value* v = object.find("params"); v != nullptr && !v->is_null()) r.params = *v;
  return r;
}

// A response always carries exactly one of result or error.
RpcResponse success_response(json::Value id, json::Value result) {
  return RpcResponse{std::move(id), std::move(result), std::nullopt};
}

RpcResponse error_response(json::Value id, RpcErrorObject error) {
  return RpcResponse{std::move(id), std::nullopt, std::move(error)};
}

std::string encode_line(const OutboundMessage& message) {
  std::string out;
  if (const auto* r = std::get_if<RpcResponse>(&message)) {
    auto w = json::json_begin_object(out);
    json::json_write_str_field(w, "jsonrpc", "2.0");
    json::json_write_member_key(w, "id");
    // The id is written even when null, as in answers to lines whose id could not be read.
    write_value(out, r->id);
    if (r->result) {
      json::json_write_member_key(w, "result");
      write_value(out, *r->result);
    }
    if (r->error) {
      json::json_write_member_key(w, "error");
      auto e = json::json_begin_object(out);
      json::json_write_i64_field(e, "code", r->error->code);
      json::json_write_str_field(e, "message", r->error->message);
      if (r->error->data) {
        json::json_write_member_key(e, "data");
        write_value(out, *r->error->data);
      }
      json::json_end_object(e);
    }
    json::json_end_object(w);
  } else if (const auto* n = std::get_if<Notification>(&message)) {
    auto w = json::json_begin_object(out);
    json::json_write_str_field(w, "jsonrpc", "2.0");
    json::json_write_str_field(w, "method", n->method);
    json::json_write_member_key(w, "params");
    write_value(out, n->params);
    json::json_end_object(w);
  } else {
    // With three alternatives in the variant, this branch can only hold a server-to-client
    // request.
    const auto& q = std::get<OutboundRequest>(message);
    auto w = json::json_begin_object(out);
    json::json_write_member_key(w, "id");
    write_value(out, q.id);
    json::json_write_str_field(w, "jsonrpc", "2.0");
    json::json_write_str_field(w, "method", q.method);
    json::json_write_member_key(w, "params");
    write_value(out, q.params);
    json::json_end_object(w);
  }
  // The line feed is added before the UTF-8 check; being ASCII, it is never altered by the repair.
  out.push_back('\n');
  // Texts from tools, the log or the system can hold bytes that are not UTF-8; the writer copies
  // them raw, so they are replaced here and the client never gets a line it cannot decode. Only
  // string contents can be affected: everything the writer adds itself is ASCII.
  if (!text::is_valid_utf8(out)) out = text::from_utf8_lossy(out);
  return out;
}

std::expected<json::Value, RpcErrorObject> require_params(const RpcRequest& request) {
  // A null params was already dropped by `decode_request`, so it gives this error too.
  if (!request.params) return std::unexpected(RpcErrorObject{-32602, "missing params", std::nullopt});
  return *request.params;
}

}  // namespace kelo::mcp_server
