#include <gtest/gtest.h>

#include "handlers/run_pipeline.hpp"
#include "project_dir.hpp"
#include "runtime/assembly/services/run_services.hpp"

namespace kelo::assembly {
namespace {

using testing::kLlm;
using testing::ProjectDir;

// A built runtime runs a pipeline whose tool step calls a declarative shell tool: the catalog,
// executor, orchestrator, shell pool and store reach the driver, and the policy passes the
// command whose argument stayed quoted.
TEST(RunServices, ABuiltRuntimeRunsAToolStep) {
  ProjectDir dir;
  dir.write("project.yml", "name: p\n" + kLlm + "policy: {enabled: true, allow: ['echo *']}\n");
  dir.write("tools/greet.yml",
            "name: greet\ndescription: d\nparameters: {}\n"
            "implementation: {kind: shell, command_template: 'echo hello ${args.who}'}\n");
  dir.write("pipelines/main.yml", "name: main\nsteps:\n  - {id: hi, tool: greet, args: {who: 'world; exit 7'}}\n");
  auto rt = dir.builder().build({});
  ASSERT_TRUE(rt) << rt.error();
  handlers::PipelineRunRequest req = handlers::PipelineRunRequest::create("main", {});
  req.stream_id = "served-1";
  auto result = handlers::run_pipeline(run_services(**rt), std::move(req));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->success);
  ASSERT_TRUE(result->final_output);
  EXPECT_NE(result->final_output->find("hello world; exit 7"), std::string::npos) << *result->final_output;
  auto events = (*rt)->store->read_stream("served-1", 0);
  ASSERT_TRUE(events);
  EXPECT_FALSE(events->empty());
}

}  // namespace
}  // namespace kelo::assembly
