// What a session shell costs to start: from spawning it to the answer of its first command (`true`),
// then its end, as the pool starts one for a run's first shell call. Plain is a shell without walls
// (as sessions were before them, and as they are where bwrap is missing); walled is the same shell
// inside its walls (bwrap, the PID namespace, the read-only governance and empty .env of a small
// project). A writable root is the project bound writable whole, its absent tools/ and .venv/ held by
// mount points made before the walls and removed after them. Wall time: the cost is in other
// processes.
//
//   build/bench/shell/bench_shell --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/shell/shell_session.hpp"

namespace {

using namespace kelo;
namespace fs = std::filesystem;

struct Project {
  fs::path root;
  Project() {
    root = fs::temp_directory_path() / ("kelo-bench-shell-" + std::to_string(::getpid()));
    fs::create_directories(root / "agents");
    fs::create_directories(root / "pipelines");
    fs::create_directories(root / ".kelo");
    std::ofstream(root / "project.yml") << "name: bench\n";
    std::ofstream(root / ".env") << "KEY=value\n";
  }
  ~Project() { fs::remove_all(root); }
};

void session_start(benchmark::State& state, const std::string& shell, bool walled, bool writable_root = false) {
  Project project;
  std::optional<runtime::ShellWalls> walls;
  if (walled) walls = runtime::ShellWalls{project.root.string()};
  if (walls) walls->project_writable = writable_root;
  for (auto _ : state) {
    auto s = runtime::ShellSession::spawn("bench", project.root.string(), shell, false, {}, walls);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    if (walled && !s->walled()) {
      // Not a failure of the benchmark: the machine cannot make walls (bench/smoke.py reads the word).
      state.SkipWithError(("skipped: no sandbox: " + runtime::walls_unavailable().value_or("?")).c_str());
      return;
    }
    const auto markers = runtime::FrameMarkers::fresh();
    runtime::SentinelRead read(markers);
    runtime::ShellOutput out;
    if (!s->write_framed_command("true", markers) ||
        !s->read_until_sentinel(read, task::deadline_after(std::chrono::seconds(60)), out)) {
      state.SkipWithError("the first command got no answer");
      return;
    }
    s->kill_and_wait();
  }
}

}  // namespace

BENCHMARK_CAPTURE(session_start, bash_plain, "/bin/bash", false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(session_start, bash_walled, "/bin/bash", true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(session_start, dash_plain, "/bin/sh", false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(session_start, dash_walled, "/bin/sh", true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(session_start, dash_walled_writable_root, "/bin/sh", true, true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
