// A project in a fresh temporary directory, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/python_interpreter.hpp"
#include "config/loader.hpp"
#include "platform/process/process.hpp"
#include "runtime/assembly/runtime.hpp"

namespace kelo::assembly::testing {

// A model section that each test appends to its project.yml right after the name line, so that
// every project declares a model.
inline const std::string kLlm = "llm: {provider: openai, model: m, base_url: \"http://127.0.0.1:9/v1\"}\n";

class ProjectDir {
 public:
  ProjectDir() {
    // mkdtemp fills in the six X's in place and creates the directory, so the template must be a
    // writable buffer and not a literal.
    std::string tpl = (std::filesystem::temp_directory_path() / "kelo-rt-XXXXXX").string();
    root_ = mkdtemp(tpl.data());
  }
  ~ProjectDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = root_ / rel;
    // Creating the parent directories lets rel name nested files such as "tools/greet.yml".
    std::filesystem::create_directories(p.parent_path());
    // Binary mode writes the text byte for byte, and the temporary stream is closed at the end of
    // the statement, so the file is complete before the next call.
    std::ofstream(p, std::ios::binary) << text;
  }

  config::LoadedProject load() const {
    auto p = config::load_project(root_);
    // A load failure is reported as a non-fatal test failure, and an empty LoadedProject is
    // returned so that the test can go on.
    if (!p) ADD_FAILURE() << p.error().display();
    return p ? std::move(*p) : config::LoadedProject{};
  }

  RuntimeBuilder builder() const {
    RuntimeBuilder b;
    // The project is loaded at this point, so every file has to be written before builder() is
    // called.
    b.project = load();
    b.root = root_;
    b.python = PythonToolSeam{};
    return b;
  }

 private:
  std::filesystem::path root_;
};

using kelo::testing::python;

// Number of threads of this process.
inline std::size_t thread_count() {
  std::size_t n = 0;
  // Each entry under /proc/self/task is one thread of this process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Whether a process with this pid still exists (and is not a zombie).
inline bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself hold spaces or ')', so the state letter is found
  // two characters past the last ')'; 'Z' marks a zombie.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Direct children of this process (from /proc/*/stat).
inline std::vector<int> child_pids() {
  std::vector<int> out;
  const int self = getpid();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only entries whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    // After ") " come the state and then the parent pid, and both must be scanned. Zombie children
    // are not filtered out.
    if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == self) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace kelo::assembly::testing
