/*
 * Renders a parsed shell program back into the compact text form that the table tests compare
 * against. dump walks the pipelines and hands each command to dump_command, which writes it by
 * kind and then appends its redirects. dump_word and dump_parts write the quoted and expanded
 * pieces of words, and call dump again for any program nested inside them. A part or here-document
 * that was never closed prints "…" in place of its closing delimiter.
 */
#include "dump.hpp"

namespace kelo::shell::test {

namespace {

std::string dump_command(const Command& c, std::string_view src);

std::string dump_redirect(const Redirect& r, std::string_view src) {
  // The op's enum value is used as the index, so these entries must stay in that enum's order; for
  // example fd "2", op >& and target "1" render as "2>&1".
  static constexpr const char* kOps[] = {"<", ">", ">>", ">|", "<>", "<&", ">&", "&>", "&>>", "<<", "<<-", "<<<"};
  std::string out = r.fd + kOps[static_cast<int>(r.op)] + dump_word(r.target, src);
  if (r.heredoc) {
    // The here-document body follows in braces, with "…" before the closing brace when no
    // delimiter line was found, as in cat <<EOF{no end…}.
    out += "{" + dump_parts(r.heredoc->parts, src) + (r.heredoc->closed ? "" : "…") + "}";
  }
  return out;
}

std::string dump_command(const Command& c, std::string_view src) {
  std::string out;
  // Adds a space only if out is non-empty and does not already end in a space or an opening
  // bracket, so A=1 followed by w1 gives "A=1 w1", and a redirect after "{a ; b}" gives "{a ; b}
  // >f".
  auto sp = [&] {
    if (!out.empty() && out.back() != ' ' && out.back() != '[' && out.back() != '(' && out.back() != '{') out += ' ';
  };
  // A null body renders as empty text instead of being dereferenced.
  auto prog = [&](const std::shared_ptr<const Program>& p) { return p ? dump(*p, src) : std::string(); };
  switch (c.kind) {
    case Command::Kind::Simple:
      for (const auto& a : c.assignments) {
        sp();
        out += dump_word(a, src);
      }
      for (const auto& w : c.words) {
        sp();
        out += dump_word(w, src);
      }
      break;
    case Command::Kind::Subshell:
      out = "(" + prog(c.bodies[0]) + ")";
      break;
    case Command::Kind::Group:
      out = "{" + prog(c.bodies[0]) + "}";
      break;
    case Command::Kind::Arith:
      out = "((" + dump_parts(c.arith, src) + "))";
      break;
    case Command::Kind::Cond:
      out = "[[";
      for (const auto& w : c.words) {
        // A size above 2 means a word already follows "[[", so the first word sits right against
        // the brackets, as in "[[-n $a]]".
        if (out.size() > 2) out += ' ';
        out += dump_word(w, src);
      }
      out += "]]";
      break;
    case Command::Kind::If:
    case Command::Kind::While:
    case Command::Kind::Until:
      out = c.kind == Command::Kind::If ? "if" : c.kind == Command::Kind::While ? "while" : "until";
      // Each body is bracketed in order, so if a; then b; else e; fi renders as if[a][b][e].
      for (const auto& b : c.bodies) out += "[" + prog(b) + "]";
      break;
    case Command::Kind::For:
    case Command::Kind::Select:
      out = (c.kind == Command::Kind::For ? "for " : "select ") + c.name + "[";
      for (std::size_t i = 0; i < c.words.size(); ++i) out += (i ? " " : "") + dump_word(c.words[i], src);
      out += "]";
      for (const auto& b : c.bodies) out += "[" + prog(b) + "]";
      break;
    case Command::Kind::ArithFor:
      out = "for((" + dump_parts(c.arith, src) + "))";
      for (const auto& b : c.bodies) out += "[" + prog(b) + "]";
      break;
    case Command::Kind::Case:
      // With no subject word this prints just "case ".
      out = "case " + (c.words.empty() ? std::string() : dump_word(c.words[0], src));
      for (const auto& item : c.items) {
        out += "[";
        for (std::size_t i = 0; i < item.patterns.size(); ++i) out += (i ? "|" : "") + dump_word(item.patterns[i], src);
        out += "=>" + prog(item.body) + "]";
      }
      break;
    case Command::Kind::Function:
      out = c.name + "()" + (c.inner ? dump_command(*c.inner, src) : std::string());
      break;
    case Command::Kind::Coproc:
      out = "coproc " + c.name + (c.name.empty() ? "" : " ") + (c.inner ? dump_command(*c.inner, src) : std::string());
      break;
  }
  // Redirects are always appended after the command, so ">log touch hit" renders as "touch hit
  // >log".
  for (const auto& r : c.redirects) {
    sp();
    out += dump_redirect(r, src);
  }
  return out;
}

}  // namespace

std::string dump_parts(const std::vector<Part>& parts, std::string_view src) {
  std::string out;
  for (const Part& p : parts) {
    const std::string close = p.closed ? "" : "…";
    switch (p.kind) {
      case Part::Kind::Literal:
        // An escaped literal gets its backslash back, as in \#c.
        out += p.escaped ? "\\" + p.text : p.text;
        break;
      case Part::Kind::Single:
        out += "'" + p.text + (p.closed ? "'" : "…");
        break;
      case Part::Kind::Ansi:
        out += "$'" + p.text + (p.closed ? "'" : "…");
        break;
      case Part::Kind::Double:
        out += "\"" + dump_parts(p.parts, src) + (p.closed ? "\"" : "…");
        break;
      case Part::Kind::Param:
        out += p.braced ? "${" + p.text + dump_parts(p.parts, src) + (p.closed ? "}" : "…") : "$" + p.text;
        break;
      case Part::Kind::CommandSub:
        out += "$(" + (p.body ? dump(*p.body, src) : std::string()) + (p.closed ? ")" : "…");
        break;
      case Part::Kind::Backtick:
        // The backtick body is rendered with the part's own text as the source, not src.
        out += "`" + (p.body ? dump(*p.body, p.text) : std::string()) + (p.closed ? "`" : "…");
        break;
      case Part::Kind::Arith:
        out += "$((" + dump_parts(p.parts, src) + (p.closed ? "))" : "…");
        break;
      case Part::Kind::ProcessSub:
        out += std::string(1, p.op) + "(" + (p.body ? dump(*p.body, src) : std::string()) + (p.closed ? ")" : "…");
        break;
      case Part::Kind::ArrayValue: {
        out += "(";
        for (std::size_t i = 0; i < p.words.size(); ++i) out += (i ? " " : "") + dump_word(p.words[i], src);
        out += p.closed ? ")" : "…";
        break;
      }
    }
    (void)close;
  }
  return out;
}

std::string dump_word(const Word& w, std::string_view src) { return dump_parts(w.parts, src); }

std::string dump(const Program& p, std::string_view src) {
  std::string out;
  for (std::size_t i = 0; i < p.pipelines.size(); ++i) {
    const Pipeline& pl = p.pipelines[i];
    // Every separator between pipelines (;, &&, ||, &, newline) prints the same way, as " ; ".
    if (i) out += " ; ";
    if (pl.negated) out += "! ";
    if (pl.timed) out += "time ";
    for (std::size_t j = 0; j < pl.commands.size(); ++j) {
      if (j) out += " | ";
      out += dump_command(pl.commands[j], src);
    }
  }
  return out;
}

}  // namespace kelo::shell::test
