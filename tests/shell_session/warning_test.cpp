// What kelo says where the walls cannot stand: the sentence of every such warning, the cause in
// plain words where it is a known refusal, and a hint with the way out and the docs' section.
#include <gtest/gtest.h>

#include <string>

#include "runtime/shell/shell_session.hpp"

using kelo::runtime::walls_warning;

TEST(WallsWarning, TheCauseTheWayOutAndTheDocs) {
  EXPECT_EQ(walls_warning("bwrap: Failed to make / slave: Invalid argument"),
            "warning: the shell sandbox is unavailable (the file system's root is not a mount point, as in a chroot: "
            "bwrap: Failed to make / slave: Invalid argument): only the gate guards the project's files\n"
            "hint: run kelo outside the chroot, or bind its root onto itself before entering it "
            "(mount --bind DIR DIR); see docs/approvals.md#the-sessions-walls\n");
  // An unknown refusal in bwrap's words, its control characters shown, and the docs.
  EXPECT_EQ(walls_warning("bwrap: something new\x1b[2J"),
            "warning: the shell sandbox is unavailable (bwrap: something new\\u{1b}[2J): only the gate guards the "
            "project's files\nhint: see docs/approvals.md#the-sessions-walls\n");
}
