// bwrap's refusals in plain words: each row is a message bwrap (or the sandbox) gives where no
// sandbox can be made, with the words of the cause and of the way out a user is told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/sandbox_refusal.hpp"

using kelo::process::explain_sandbox_refusal;

// Each row's message goes through explain_sandbox_refusal. The cause must be the row's plain
// words, then ": ", then the message unchanged. The way out need only contain the row's words
// somewhere, so its wording around them may change freely.
TEST(SandboxRefusal, CommonRefusalsSayTheCauseAndTheWayOut) {
  struct Row {
    std::string message;
    std::string cause;    // the plain words that come before the message
    std::string way_out;  // words the way out holds
  };
  // The messages are written exactly as they are given, because each expected cause ends with the
  // message itself.
  const std::vector<Row> rows = {
      {"bwrap was not found at /usr/bin/bwrap or /bin/bwrap", "bwrap is not installed", "scripts/deps"},
      {"/usr/bin/bwrap is not a regular file", "the system's bwrap is no program", "scripts/deps"},
      {"/usr/bin/bwrap is writable by others than root (only a bwrap that only root may change is used)",
       "the system's bwrap could be changed by others than root", "writable by root alone"},
      {"bwrap: Failed to make / slave: Invalid argument",
       "the file system's root is not a mount point, as in a chroot", "mount --bind DIR DIR"},
      {"bwrap: No permissions to create new namespace, likely because the kernel does not allow non-privileged user "
       "namespaces. See <https://deb.li/bubblewrap> or <file:///usr/share/doc/bubblewrap/README.Debian.gz>.",
       "the kernel refuses user namespaces to this user", "kernel.unprivileged_userns_clone=1"},
      {"bwrap: setting up uid map: Permission denied",
       "AppArmor refuses user namespaces to programs it does not confine",
       "kernel.apparmor_restrict_unprivileged_userns=0"},
      {"bwrap: Creating new namespace failed, likely because the kernel does not support user namespaces.  bwrap "
       "must be installed setuid on such systems.",
       "the kernel has no user namespaces", "CONFIG_USER_NS"},
      {"bwrap: Creating new namespace failed: No space left on device", "the machine allows no user namespaces",
       "user.max_user_namespaces"},
      {"bwrap: Creating new namespace failed: Operation not permitted",
       "new namespaces are refused here, as in a container that forbids them", "outside the container"},
      {"bwrap: Can't mount proc on /newroot/proc: Operation not permitted",
       "the machine masks its /proc, as container engines do, so the sandbox cannot mount its own",
       "systempaths=unconfined"},
  };
  for (const Row& row : rows) {
    // Tags any failure in this pass with the message, so a failing row can be told apart from the
    // other nine.
    SCOPED_TRACE(row.message);
    const auto why = explain_sandbox_refusal(row.message);
    // For the first row the cause must read "bwrap is not installed: bwrap was not found at
    // /usr/bin/bwrap or /bin/bwrap".
    EXPECT_EQ(why.cause, row.cause + ": " + row.message);
    // A substring check; on failure the whole way out is printed.
    EXPECT_NE(why.way_out.find(row.way_out), std::string::npos) << why.way_out;
  }
}

// A message the function does not know comes back with no prefix and no ": ", not even for the
// empty message.
TEST(SandboxRefusal, AnUnknownMessageStandsAsItCame) {
  // The empty string stands for a refusal that comes with no text at all.
  for (const std::string message : {"bwrap: Unexpected capabilities but not setuid, old file caps config?",
                                    "bwrap exited with status 1", ""}) {
    const auto why = explain_sandbox_refusal(message);
    EXPECT_EQ(why.cause, message);
    // An empty way out means no advice is given for this message.
    EXPECT_EQ(why.way_out, "");
  }
}
