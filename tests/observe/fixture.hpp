// A project with tool-step pipelines (shell commands, no model) in a temporary directory, and its
// log filled by real runs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/observe/state.hpp"
#include "events/store/factory.hpp"
#include "handlers/run_pipeline.hpp"
#include "runtime/assembly/runtime.hpp"
#include "runtime/assembly/services/run_services.hpp"
#include "runtime_assembly/project_dir.hpp"

namespace kelo::cli::observe::testing {

// Each test gets its own temporary project from ProjectDir; tests call run() to fill the log with
// real runs, then app() to get an ObserveApp that reads the same event store.
class ObserveProject : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets the process time zone to UTC, so any local-time formatting in the test process does not
    // depend on the machine's zone.
    setenv("TZ", "UTC", 1);
    std::filesystem::create_directories(root_ / ".kelo");
    // Every pipeline step written below is a tool step, so the model settings are never used; the
    // policy allows the echo and cat commands that the two tools run.
    write("project.yml",
          "name: obs\nllm: {provider: openai, model: m, base_url: \"http://127.0.0.1:9/v1\"}\n"
          "policy: {enabled: true, allow: ['echo *', 'cat *']}\n");
    write("tools/greet.yml",
          "name: greet\ndescription: d\nparameters: {}\n"
          "implementation: {kind: shell, command_template: 'echo hello ${args.who}'}\n");
    // Reading a file that does not exist makes cat exit with an error, so any step using this tool
    // fails.
    write("tools/fail.yml",
          "name: fail\ndescription: f\nparameters: {}\n"
          "implementation: {kind: shell, command_template: 'cat /nonexistent-kelo-file'}\n");
    // Step a, then b and c both on a, then d on both, gives three levels with two steps in the
    // middle, the {1, 2, 1} level sizes the graph tests expect.
    write("pipelines/main.yml",
          "name: main\nsteps:\n"
          "  - {id: a, tool: greet, args: {who: one}}\n"
          "  - {id: b, tool: greet, args: {who: two}, depends_on: [a]}\n"
          "  - {id: c, tool: greet, args: {who: three}, depends_on: [a]}\n"
          "  - {id: d, tool: greet, args: {who: four}, depends_on: [b, c]}\n");
    // Step a succeeds and b uses the failing tool, so run("broken") returns false.
    write("pipelines/broken.yml",
          "name: broken\nsteps:\n"
          "  - {id: a, tool: greet, args: {who: x}}\n"
          "  - {id: b, tool: fail, depends_on: [a]}\n");
  }
  void write(const std::string& rel, const std::string& text) const { dir_.write(rel, text); }

  // Runs a pipeline as `kelo run` does (the driver announces the run); returns its success (a
  // failing tool step is an error of the run).
  bool run(const std::string& pipeline, std::map<std::string, std::string> inputs = {}) {
    auto rt = dir_.builder().build({});
    EXPECT_TRUE(rt) << (rt ? "" : rt.error());
    auto services = assembly::run_services(**rt);
    // Console output of the run is dropped to keep the test output quiet.
    services.console = [](std::string_view) {};
    auto r = handlers::run_pipeline(services, handlers::PipelineRunRequest::create(pipeline, std::move(inputs)));
    // False both when the handler returns an error and when it reports a run that did not succeed.
    return r && r->success;
  }

  events::EventStorePtr store() {
    // The store is opened on first use and then kept, so every ObserveApp from app() shares the
    // one handle to .kelo/events.db.
    if (!store_) {
      auto s = events::open_store(events::StoreBackend{events::StoreBackend::Sqlite{root_ / ".kelo" / "events.db"}});
      EXPECT_TRUE(s);
      store_ = *s;
    }
    return store_;
  }

  ObserveApp app() {
    ObserveApp a;
    a.project_root = root_;
    a.store = store();
    return a;
  }

  assembly::testing::ProjectDir dir_;
  // Members initialise in declaration order, so dir_ exists before its root is read here.
  std::filesystem::path root_ = dir_.root();
  events::EventStorePtr store_;
};

}  // namespace kelo::cli::observe::testing
