// A small real runtime for pipeline tests: a project loaded from files in a temporary directory,
// a SQLite store with its bus, the real policy gate and shell pool, the built-in file and memory
// tools, and a scripted model. An approver answers approval requests addressed to "test".
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "engine/builtin_tools.hpp"
#include "engine/definitions.hpp"
#include "handlers/run_pipeline.hpp"
#include "handlers/tool_args.hpp"
#include "platform/json/reader.hpp"
#include "runtime/shell/bus/bus_publisher.hpp"
#include "runtime_context/fakes.hpp"

namespace kelo::testing {

namespace fs = std::filesystem;

// Parses the whole JSON argument text on every call and returns the named value as text. If the
// name is absent it returns an empty string. It does the same when the text is not a single JSON
// object, because parse_tool_arguments then yields an empty map.
inline std::string arg(std::string_view arguments, const std::string& name) {
  auto m = handlers::parse_tool_arguments(arguments);
  auto it = m.find(name);
  return it == m.end() ? std::string() : it->second;
}

// Built-in tools plus the project's declared tools; declared shell tools fill their template raw.
class TestCatalog : public runtime::ToolCatalog {
 public:
  explicit TestCatalog(std::shared_ptr<const config::LoadedProject> p) : project_(std::move(p)) {}
  // The pointer points into the project that project_ keeps alive, so it stays valid for as long
  // as the catalog does.
  const config::ToolConfig* declared(std::string_view n) const {
    auto it = project_->tools.find(std::string(n));
    return it == project_->tools.end() ? nullptr : &it->second;
  }
  // Built-in definitions are searched first, so a declared tool that reuses a built-in's name is
  // hidden behind the built-in.
  std::optional<llm::ToolDefinition> definition(std::string_view n) const override {
    for (auto& d : engine::builtin_definitions())
      if (d.name == n) return d;
    if (auto* t = declared(n)) return llm::ToolDefinition{t->name, t->description, t->parameters};
    return std::nullopt;
  }
  // A tool counts as no-resume if its declaration sets the flag or its name equals
  // extra_no_resume, which tests set for a tool the project does not declare.
  bool no_resume(std::string_view n) const override {
    auto* t = declared(n);
    return (t && t->no_resume.value_or(false)) || extra_no_resume == n;
  }
  // Undeclared tools, and declared tools that leave the flag unset, need no approval.
  bool requires_approval(std::string_view n) const override {
    auto* t = declared(n);
    return t && t->requires_approval.value_or(false);
  }
  // The known built-in names map to their own intentions, built from the named arguments. A
  // declared shell tool becomes a shell intention whose template is filled without quoting. Every
  // other name becomes a custom call that carries the raw arguments, including declared tools with
  // any other implementation.
  events::Intention build_intention(std::string_view n, std::string_view a) const override {
    if (n == "echo_args") return {events::Intention::CallCustomTool{std::string(n), std::string(a)}};
    if (n == "execute_shell_command") return {events::Intention::ExecuteShellCommand{arg(a, "command"), std::nullopt}};
    if (n == "write_file") return {events::Intention::WriteFile{arg(a, "path"), arg(a, "content")}};
    if (n == "read_file") return {events::Intention::ReadFile{arg(a, "path")}};
    if (auto* t = declared(n)) {
      if (auto* sh = std::get_if<config::ShellImplementation>(&t->implementation))
        return {events::Intention::ExecuteShellCommand{
            handlers::substitute_args(sh->command_template, handlers::parse_tool_arguments(a)), std::nullopt}};
    }
    return {events::Intention::CallCustomTool{std::string(n), std::string(a)}};
  }
  std::string extra_no_resume;  // a flag only the catalog knows (like an MCP tool's)

 private:
  std::shared_ptr<const config::LoadedProject> project_;
};

class TestExecutor : public runtime::ActionExecutor {
 public:
  TestExecutor(std::shared_ptr<TestCatalog> c, std::shared_ptr<runtime::ShellSessionPool> pool)
      : catalog_(std::move(c)), pool_(std::move(pool)) {}
  // The call is counted and on_call runs before any work, so a throwing on_call stops the call
  // before anything executes. echo_args hands back its arguments unchanged. Shell calls get their
  // command from the "command" argument or the declared template. All other names go to the
  // built-in file and memory tools, using the call's project root, memory and ids.
  std::expected<std::string, std::string> execute(std::string_view n, std::string_view a,
                                                  const runtime::ToolCallContext& ctx) const override {
    calls.fetch_add(1);
    if (on_call) on_call(n);
    std::string command;
    if (n == "echo_args") return std::string(a);
    if (n == "execute_shell_command") {
      command = arg(a, "command");
    } else if (auto* t = catalog_->declared(n)) {
      command = handlers::substitute_args(std::get<config::ShellImplementation>(t->implementation).command_template,
                                          handlers::parse_tool_arguments(a));
    } else {
      auto r = engine::builtin_tools::execute(n, a, ctx.project_root, ctx.memory, ctx.stream_id, ctx.correlation_id);
      if (r.is_error) return std::unexpected(r.text);
      return r.text;
    }
    // Runs in the pool's session for this stream, with a 20 s limit and the call's cancel token. A
    // nonzero exit becomes an error: exit 2 with stderr "missing" yields "exit 2: missing".
    auto out = pool_->run(std::chrono::seconds(20), ctx.stream_id, command, ctx.project_root, ctx.cancel);
    if (!out) return std::unexpected(out.error().message());
    if (out->exit_code != 0) return std::unexpected("exit " + std::to_string(out->exit_code) + ": " + out->stderr_text);
    return out->stdout_text;
  }
  // Mutable and atomic because execute is const and several step threads can call it at once.
  mutable std::atomic<int> calls{0};
  std::function<void(std::string_view)> on_call;  // runs first in every call (it may throw)

 private:
  std::shared_ptr<TestCatalog> catalog_;
  std::shared_ptr<runtime::ShellSessionPool> pool_;
};

// Answers ApprovalRequested for channel "test" with `grant`.
class Approver {
 public:
  // The subscription is taken in the initializer, before the thread starts, so requests published
  // after construction are seen. The reader stops after 1000 events or when recv yields nothing.
  // Requests for other channels are skipped. Each reply copies the request's correlation id.
  Approver(const events::EventBusPtr& bus, bool grant) : bus_(bus), sub_(bus->subscribe()) {
    thread_ = std::thread([this, grant] {
      for (int i = 0; i < 1000; ++i) {
        auto e = sub_.recv();
        if (!e) return;
        auto* req = (*e)->kind.get_if<events::ApprovalRequested>();
        if (!req || req->channel != "test") continue;
        events::ApprovalDecision d{req->approval_id, req->stream_id, "terminal:tester", std::nullopt};
        events::EventKind kind = grant ? events::EventKind(events::ApprovalGranted{d}) : events::EventKind(events::ApprovalDenied{d});
        auto ev = events::Event::create(req->stream_id, std::move(kind), "approval_channel");
        ev.correlation_id = (*e)->correlation_id;
        (void)bus_->publish(std::move(ev));
      }
    });
  }
  // Closing the subscription first is what lets join return; otherwise the thread would stay
  // blocked in recv.
  ~Approver() {
    sub_.close();  // wakes the reader: it drains and sees the end
    thread_.join();
  }

 private:
  events::EventBusPtr bus_;
  events::Subscription sub_;
  std::thread thread_;
};

class PipelineFixture : public ::testing::Test {
 protected:
  // Paths are relative to the project directory inside the temporary directory. Missing parent
  // directories are created, an existing file is overwritten, and binary mode writes the bytes as
  // given.
  void write(const std::string& rel, const std::string& text) {
    fs::path p = ts.dir() / "proj" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Loads the project written so far and builds the services around it.
  void load(const config::PolicyConfig& policy = {true, {"echo *", "cat *"}, {"rm *"}, {}}) {
    // Each call rebuilds the catalog, pool, executor and orchestrator, so files written after a
    // load are seen only after the next load. Fields it does not assign, such as cancel, keep
    // their values. If loading fails, ASSERT_TRUE returns early and leaves services half set.
    if (!fs::exists(ts.dir() / "proj" / "project.yml")) write("project.yml", "name: demo\n");
    auto p = config::load_project(ts.dir() / "proj");
    ASSERT_TRUE(p) << p.error().display();
    auto project = std::make_shared<const config::LoadedProject>(std::move(*p));
    catalog = std::make_shared<TestCatalog>(project);
    pool = runtime::ShellSessionPool::create({}, runtime::shell_pool_bus_publisher(ts.bus));
    executor = std::make_shared<TestExecutor>(catalog, pool);
    auto rules = std::make_shared<vuve::OrchestratorRules>();
    rules->file_write = vuve::CompiledFileWriteContract::compile({{"/"}, {"*.env"}}, (ts.dir() / "proj").string());
    rules->shell_policy = std::make_shared<const policy::ShellPolicy>(policy);
    services.project = project;
    services.project_root = (ts.dir() / "proj").string();
    services.store = ts.store;
    services.bus = ts.bus;
    services.provider = provider;
    services.catalog = catalog;
    services.executor = executor;
    services.orchestrator = std::make_shared<const vuve::Orchestrator>(rules, ts.bus);
    services.shell_pool = pool;
    services.approval_timeout = approval::ApprovalTimeout::seconds(10);
    // Everything the run prints is appended to the fixture's console string.
    services.console = [this](std::string_view t) { console += t; };
  }
  // "Kind" names of a stream's events, in order.
  std::vector<std::string> kinds(const std::string& stream) const {
    std::vector<std::string> out;
    for (const auto& e : ts.stream(stream)) out.emplace_back(e.kind.name());
    return out;
  }
  // Reads the stream from the store and copies only the events of kind K, in stream order.
  template <class K>
  std::vector<K> payloads(const std::string& stream) const {
    std::vector<K> out;
    for (const auto& e : ts.stream(stream))
      if (auto* k = e.kind.get_if<K>()) out.push_back(*k);
    return out;
  }

  TempStore ts;
  // Created with the fixture, so replies can be pushed before or after load; load hands this same
  // provider to services.
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<TestCatalog> catalog;
  std::shared_ptr<TestExecutor> executor;
  std::shared_ptr<runtime::ShellSessionPool> pool;
  handlers::RunServices services;
  std::string console;
};

inline llm::ToolCallInfo call(std::string id, std::string name, std::string args) {
  return {std::move(id), std::move(name), std::move(args)};
}

}  // namespace kelo::testing
