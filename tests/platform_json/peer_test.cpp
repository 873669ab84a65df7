// The reader and both writers against Python's json module on generated values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"

namespace kelo::json {
namespace {

int run(const std::string& args) {
  std::string cmd = std::string(KELO_PYTHON) + " " + KELO_TEST_DIR + "/json_peer.py " + args;
  return std::system(cmd.c_str());
}

TEST(PythonPeer, ParseAndWriteGeneratedValues) {
  const std::string dir = testing::TempDir();
  const std::string cases = dir + "json_peer_cases.txt", compact = dir + "json_peer_compact.txt",
                    pretty = dir + "json_peer_pretty.txt";
  ASSERT_EQ(run("generate 20251215 4000 " + cases), 0);
  std::ifstream in(cases);
  std::ofstream out_compact(compact), out_pretty(pretty);
  std::string line;
  int n = 0;
  while (std::getline(in, line) && n < 100000) {
    auto v = parse(line);
    ASSERT_TRUE(v) << line << ": " << v.error().to_string();
    if (n) {
      out_compact << '\n';
      out_pretty << std::string("\n\0\n", 3);
    }
    out_compact << to_compact(*v);
    out_pretty << to_pretty(*v);
    ++n;
  }
  EXPECT_EQ(n, 4000);
  out_compact.close();
  out_pretty.close();
  EXPECT_EQ(run("check " + cases + " " + compact + " " + pretty), 0);
}

}  // namespace
}  // namespace kelo::json
