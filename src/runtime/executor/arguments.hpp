// Tool-call arguments of declarative tools and the templates they fill.
//
// `parse_tool_arguments` turns the call's JSON text into a map from argument name to text. The
// renderers replace each "${args.NAME}" whose NAME is in the map, in one pass over the template
// (inserted values are never scanned again, so the map's order does not matter), escaping the
// value for the place it lands in; placeholders of names not in the map stay as written.
//
//   shell:  the template is read with the shell reader (platform/shell) as bash and as POSIX
//           shells read it, and each value escaped for every level of reading where it lands:
//           unquoted -> 'v' (with ' written '\''); inside '...' -> ' written '\''; inside "..." ->
//           a backslash before " \ $ and `, and `!` written "'!'" (interactive shells expand
//           history at `!`); inside bash's $'…' the quotes are closed around '…' and opened again;
//           inside backquotes one more backslash per level; in a here-document body \ $ and `
//           escaped (none when its delimiter is quoted), and no value ends the body early. Code a
//           shell reads again (the word after `sh -c`, eval's arguments, a trap's action, a
//           here-string or here-document given to a shell, through wrappers such as timeout or
//           xargs) is escaped for the inner shell's reading first, then for the outer one.
//           Arithmetic contexts ($((…)), ((…)), let, declare -i, [[ A -eq B ]], subscripts) take a
//           plain decimal integer only; variable names (printf -v, read, unset), the words of
//           ${…} inside double quotes and texts read again where they cannot be followed take
//           plain values only. A placeholder in a comment stays as written.
//           A command that quotes its placeholders itself (echo '${args.m}') keeps working.
//   URL:    percent-encoded (every byte but A-Z a-z 0-9 - . _ ~), except a placeholder that starts
//           the template: there the value is the URL itself and is inserted as written.
//   header: as written (the HTTP client refuses control characters but tab).
//   body:   a JSON body (a Content-Type naming json, or a template starting with { or [): inside a
//           string literal JSON-escaped; elsewhere as written when the value is JSON text itself,
//           else as a JSON string. Any other body: as written.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace kelo::runtime {

using ToolArgs = std::map<std::string, std::string, std::less<>>;

// A JSON object's members: strings as their text, other values as compact JSON text. Text that is
// not JSON, or JSON that is not an object, gives an empty map. Never fails.
ToolArgs parse_tool_arguments(std::string_view arguments);

// Fails, before anything runs, when a value cannot be placed safely: a value in arithmetic that
// is not a plain integer, or one that is special to some shell where the readings of the template
// by bash and POSIX shells differ or a text read again cannot be followed; also when a text to be
// read (the template, or code read again with values in it) goes past the shell reader's limits.
std::expected<std::string, std::string> render_shell_template(std::string_view tpl, const ToolArgs& args);
std::string render_url_template(std::string_view tpl, const ToolArgs& args);
std::string render_header_template(std::string_view tpl, const ToolArgs& args);
std::string render_body_template(std::string_view tpl, const ToolArgs& args, bool json_body);

// Whether a body is treated as JSON: the configured Content-Type value contains "json" (any case),
// or the template's first non-blank byte is '{' or '['.
bool is_json_body(std::string_view tpl, const std::string* content_type);

}  // namespace kelo::runtime
