// find: its starting points, the commands its -exec actions run (`{}` standing for each path it
// finds), and the files its actions write or remove.
#include "platform/shell/programs.hpp"

namespace kelo::shell {

namespace {

// The first word from j on after find's own options (-H, -L, -P, -D LIST, -O LEVEL).
std::size_t after_find_options(const std::vector<ArgWord>& w, std::size_t j) {
  while (j < w.size()) {
    const std::string& v = w[j].value;
    if (v == "-H" || v == "-L" || v == "-P") {
      ++j;
    } else if (v == "-D" || v == "-O" || (v.size() > 2 && v.starts_with("-O"))) {
      j += v.size() == 2 ? 2 : 1;
    } else {
      break;
    }
  }
  return j;
}

bool expression_starts(std::string_view v) { return v.empty() || v[0] == '-' || v == "(" || v == "!" || v == ","; }

// The end of the command an -exec at word j runs: its `;`, or a `+` after `{}`.
std::size_t exec_end(const std::vector<ArgWord>& w, std::size_t j) {
  std::size_t e = j + 1;
  while (e < w.size() && w[e].value != ";" && !(w[e].value == "+" && e > j + 1 && w[e - 1].value == "{}")) ++e;
  return e;
}

}  // namespace

std::vector<std::string> find_starts(const std::vector<ArgWord>& w, bool& unknown) {
  // The words before the first expression word. None: find starts at ".".
  std::vector<std::string> starts;
  for (std::size_t j = after_find_options(w, 1); j < w.size(); ++j) {
    const std::string& v = w[j].value;
    if (expression_starts(v)) break;
    if (!w[j].literal || w[j].pattern) {
      unknown = true;
      continue;
    }
    starts.push_back(v);
  }
  if (starts.empty()) starts.emplace_back(".");
  return starts;
}

bool runs_find(Walk& walk, const CatalogEntry&) {
  // The starting points, as written (the commands are also seen with each in place of `{}`).
  std::vector<std::string> starts;
  std::size_t j = after_find_options(walk.w, walk.k + 1);
  for (; j < walk.w.size(); ++j) {
    if (expression_starts(walk.w[j].value)) break;
    if (walk.w[j].literal && !walk.w[j].pattern) starts.push_back(walk.w[j].value);
  }
  for (; j < walk.w.size(); ++j) {
    const std::string v = walk.w[j].value;
    if (!one_of(v, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
    const std::size_t e = exec_end(walk.w, j);
    if (e > j + 1) {
      const std::size_t first_run = walk.out.runs.size();
      // -execdir and -okdir run it in the directory of each file found.
      const Place find_place = walk.here;
      if (v == "-execdir" || v == "-okdir") walk.here.directory_unknown = true;
      walk.walk_inner(j + 1, e, 1);
      walk.here = find_place;
      // `{}` stands for each path found, the starting points among them.
      const std::size_t runs_now = walk.out.runs.size();
      for (const std::string& start : starts) {
        for (std::size_t r = first_run; r < runs_now; ++r) {
          CommandUse::Run copy = walk.out.runs[r];
          bool replaced = false;
          for (ArgWord& a : copy.words) {
            if (a.value == "{}") {
              a.value = start;
              replaced = true;
            }
          }
          if (replaced) walk.out.runs.push_back(std::move(copy));
        }
      }
    }
    j = e;
  }
  return false;
}

void find_writes(const std::vector<ArgWord>& w, const CatalogEntry&, Paths& out) {
  // -delete removes what it finds below each starting point; -fprint, -fprint0, -fls and
  // -fprintf write the file they name.
  Collector c{w, out};
  bool unknown_start = false;
  const std::vector<std::string> starts = find_starts(w, unknown_start);
  for (std::size_t k = 1; k < w.size(); ++k) {
    const std::string& v = w[k].value;
    if (!w[k].literal) continue;
    if (v == "-delete") {
      if (unknown_start) c.unknown();
      for (const auto& s : starts) c.add(s, true);
    } else if ((v == "-fprint" || v == "-fprint0" || v == "-fls" || v == "-fprintf") && k + 1 < w.size()) {
      c.add_word(++k);
    }
  }
}

}  // namespace kelo::shell
