/*
 * Checks that decode_project accepts a minimal one-key project document and reads its name back.
 */
#include <gtest/gtest.h>

#include "config/agent.hpp"
#include "config/pipeline.hpp"
#include "config/project.hpp"
#include "config/tool.hpp"

using namespace kelo::config;

TEST(Smoke, Decodes) {
  auto p = decode_project("name: demo\n");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->name, "demo");
}
