// A compact text form of a reading, for table tests.
//   words: parts as written by kind ('…' single, "…" double, $'…' decoded, $NAME / ${NAME…},
//          $(…) and `…` with their commands, $((…)), <(…), (…) for array values);
//   commands: simple ones as `A=1 w1 w2 >t`, compound ones as (…), {…}, if[…][…]…, while[…][…],
//          for i[words][…], case w[pat|pat=>…]…, f(){…}, ((…)), [[…]], coproc N{…};
//   pipelines joined by " | ", programs by " ; "; `!`, `time` in front.
#pragma once

#include <string>

#include "platform/shell/syntax.hpp"

namespace kelo::shell::test {

std::string dump(const Program& p, std::string_view src);
std::string dump_parts(const std::vector<Part>& parts, std::string_view src);
std::string dump_word(const Word& w, std::string_view src);

inline std::string dump(std::string_view text, Dialect d = Dialect::Bash) {
  Parse p = parse(text, d);
  return dump(p.program, text);
}

}  // namespace kelo::shell::test
