// The project's own tools: kelo (its commands that only read), the interpreter of its virtual
// environment, and pytest's options whose values name no program.
#include "platform/shell/programs.hpp"

#include <algorithm>

namespace kelo::shell {

std::optional<std::vector<WordRole>> kelo_word_roles(const std::vector<ArgWord>& w, std::size_t end,
                                                     const CatalogEntry&) {
  // Its commands that only read the project and its log.
  std::size_t k = 1;
  while (k < end && w[k].value.starts_with("-")) ++k;
  if (k >= end || !one_of(w[k].value, {"pipelines", "runs", "events", "verify", "schema"})) return std::nullopt;
  std::vector<WordRole> roles(w.size(), WordRole::Name);
  std::fill(roles.begin() + 1, roles.begin() + static_cast<std::ptrdiff_t>(end), WordRole::Read);
  return roles;
}

bool runs_venv_kelo(const std::vector<ArgWord>&, std::size_t) { return true; }

bool runs_venv_python(const std::vector<ArgWord>& w, std::size_t end) {
  // Installing into the venv (`-m pip`, ensurepip, venv) is another matter.
  for (std::size_t k = 1; k < end; ++k) {
    const std::string& v = w[k].value;
    if (v == "-m" && k + 1 < end && one_of(w[k + 1].value, {"pip", "ensurepip", "venv"})) return false;
    if (v == "-mpip" || v == "-mensurepip" || v == "-mvenv") return false;
  }
  return true;
}

bool is_versioned_python(std::string_view name) { return name.starts_with("python3.") && name.size() > 8; }

void pytest_operands(const std::vector<ArgWord>& w, OperandUse& out) {
  // Options whose value is an expression, a name or a path.
  for (std::size_t k = 1; k + 1 < w.size(); ++k) {
    if (one_of(w[k].value, {"-k", "-m", "-p", "-c", "-o", "-W", "-r", "-n", "--deselect", "--ignore", "--ignore-glob",
                            "--rootdir", "--basetemp", "--junitxml", "--junit-xml", "--tb", "--maxfail", "--durations",
                            "--confcutdir", "--log-level", "--log-file", "--capture", "--import-mode",
                            "--override-ini", "--cov", "--cov-report"})) {
      out.program[++k] = false;
    }
  }
}

}  // namespace kelo::shell
