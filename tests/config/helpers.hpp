#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "config/decode.hpp"

namespace kelo::config::testing {

// The display text of a failed decoding, or "ok".
template <class T>
std::string outcome(const Decoded<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

struct ErrorRow {
  std::string yaml;
  std::string display;  // expected display text, or "ok"
};

template <class F>
void expect_rows(const std::vector<ErrorRow>& rows, F decode) {
  for (const auto& row : rows) {
    auto r = [&] {
      // The file decoders also take where to put the keys no record reads.
      if constexpr (std::is_invocable_v<F, const std::string&>) return decode(row.yaml);
      else return decode(row.yaml, nullptr);
    }();
    EXPECT_EQ(outcome(r), row.display) << "input:\n" << row.yaml;
  }
}

// A project folder of its own under the test temporary directory, removed at the end.
class TempProject {
public:
  TempProject() {
    static int n = 0;
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("kelo_project_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~TempProject() { std::filesystem::remove_all(root_); }
  const std::filesystem::path& root() const { return root_; }
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

private:
  std::filesystem::path root_;
};

}  // namespace kelo::config::testing
