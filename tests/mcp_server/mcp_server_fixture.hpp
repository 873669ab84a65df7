// A temporary project (declarative shell tools behind exposed pipelines, a real store) and one
// server session on two real pipes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mcp/server/serve.hpp"
#include "runtime_assembly/project_dir.hpp"

namespace kelo::mcp_server::testing {

// Writes a project with a policy that allows only the printf, exit and sleep commands its shell
// tools run. Among the pipelines, hello is exposed as "say" with a required `who`, and broken runs
// a tool that exits 3. Slow waits one second, hidden is not exposed, and zeta is exposed under the
// name alpha.
class Project : public assembly::testing::ProjectDir {
 public:
  Project() {
    write("project.yml", "name: p\nllm: {provider: openai, model: m, base_url: \"http://127.0.0.1:9/v1\"}\n"
          "policy: {enabled: true, allow: [\"printf *\", \"exit *\", \"sleep *\"]}\n");
    write("tools/greet.yml",
          "name: greet\ndescription: d\nparameters: {}\n"
          "implementation: {kind: shell, command_template: \"printf 'hi %s' ${args.who}\"}\n");
    write("tools/fail.yml",
          "name: fail\ndescription: d\nparameters: {}\nimplementation: {kind: shell, command_template: \"exit 3\"}\n");
    write("pipelines/hello.yml",
          "name: hello\ndescription: says hi\nexpose: {mcp: {name: say}}\n"
          "inputs:\n  - {name: who, type: string, required: true, description: whom}\n  - {name: n, type: integer}\n"
          "steps:\n  - id: s\n    tool: greet\n    args: {who: \"${inputs.who}\"}\noutput: {step: s}\n");
    write("pipelines/broken.yml",
          "name: broken\nexpose: {mcp: {}}\nsteps:\n  - id: s\n    tool: fail\noutput: {step: s}\n");
    write("tools/slow.yml",
          "name: slow\ndescription: d\nparameters: {}\nimplementation: {kind: shell, command_template: \"sleep 1\"}\n");
    write("pipelines/slow.yml", "name: slow\nexpose: {mcp: {}}\nsteps:\n  - {id: s, tool: slow}\n");
    write("pipelines/hidden.yml", "name: hidden\nsteps:\n  - id: s\n    tool: greet\n");
    write("pipelines/zeta.yml", "name: zeta\nexpose: {mcp: {name: alpha, description: first}}\nsteps:\n  - {id: s, tool: greet}\n");
  }
  assembly::SharedRuntime runtime() const {
    // Builds a fresh runtime from the directory on every call.
    auto rt = builder().build({});
    EXPECT_TRUE(rt) << (rt ? "" : rt.error());
    return *rt;
  }
};

// One server on two pipes, run on its own thread.
class Session {
 public:
  explicit Session(assembly::SharedRuntime rt, std::vector<std::string> include = {},
                   std::vector<std::string> exclude = {}, std::size_t max_line = stdinput::kDefaultMaxLine) {
    // With SIGPIPE ignored, a write to a closed pipe returns an error instead of ending the test
    // process.
    signal(SIGPIPE, SIG_IGN);
    // in_ carries the client's lines to the server, and wire_ carries the server's output back.
    EXPECT_EQ(pipe(in_), 0);
    EXPECT_EQ(pipe(wire_), 0);
    source_ = std::make_unique<stdinput::LineSource>(in_[0], max_line);
    OutgoingQueue q;
    // The link and the config share the same outgoing queue, so requests made through link() go
    // out on wire_[1] next to the answers.
    ServeConfig cfg{std::move(rt), std::make_shared<ClientLink>(q), q, wire_[1], std::move(include), std::move(exclude)};
    link_ = cfg.link;
    // serve() runs on its own task and reads lines from source_. Its result is kept for finish(),
    // which reads it only after the join.
    auto t = task::Task::spawn([this, cfg = std::move(cfg)]() mutable { result_ = serve(*source_, std::move(cfg)); });
    server_ = std::move(*t);
  }
  ~Session() {
    // Closing the input end gives serve() end of input, so the join below can return.
    end_input();
    (void)server_.join();
    close(in_[0]);
    close(wire_[0]);
    close(wire_[1]);
  }
  void send(std::string_view bytes) { ASSERT_EQ(::write(in_[1], bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  void end_input() {
    // The -1 guard means finish() followed by the destructor closes the descriptor only once.
    if (in_[1] >= 0) close(in_[1]);
    in_[1] = -1;
  }
  // The next answer line (without its line feed), or "" after 20 s of silence.
  std::string next() {
    // 20000 polls of 1 ms each give the 20-second limit, and the buffer is checked first so lines
    // already read come out without polling.
    for (int i = 0; i < 20000; ++i) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{wire_[0], POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(wire_[0], tmp, sizeof tmp);
      // An error, or end of file after the server closes its end, ends the wait with "".
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return "";
  }
  // Sends one line and returns the next answer.
  std::string ask(const std::string& line) {
    send(line + "\n");
    return next();
  }
  std::expected<ServeEnd, std::string> finish() {
    end_input();
    (void)server_.join();
    return result_;
  }
  ClientLink& link() { return *link_; }

 private:
  int in_[2]{-1, -1};
  int wire_[2]{-1, -1};
  std::unique_ptr<stdinput::LineSource> source_;
  std::shared_ptr<ClientLink> link_;
  task::Task server_;
  std::string buf_;
  std::expected<ServeEnd, std::string> result_;
};

}  // namespace kelo::mcp_server::testing
