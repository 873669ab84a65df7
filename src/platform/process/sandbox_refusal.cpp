/*
 * Turns a sandbox refusal message into a plain cause and a way out by scanning a fixed table of
 * message fragments in order. The first row whose fragment occurs anywhere in the message wins, so
 * the table's order decides between overlapping fragments. The cause is put in front of the whole
 * original message, and a message no row matches comes back unchanged with an empty way out.
 */
#include "platform/process/sandbox_refusal.hpp"

namespace kelo::process {

namespace {

// The refusals users meet, by a fragment of the message; the first row whose fragment the message
// holds is the one. More particular fragments stand before the general ones they contain.
struct Row {
  std::string_view fragment;
  std::string_view cause;
  std::string_view way_out;
};

// Matching is a plain substring test that tells case apart, so each fragment must appear in the
// message exactly as written here, wherever in the message it stands.
constexpr Row kRows[] = {
    {"bwrap was not found", "bwrap is not installed", "install it with scripts/deps (Debian's bubblewrap package)"},
    {"bwrap is not a regular file", "the system's bwrap is no program",
     "install it with scripts/deps (Debian's bubblewrap package)"},
    {"only a bwrap that only root may change is used", "the system's bwrap could be changed by others than root",
     "reinstall it with scripts/deps (Debian's bubblewrap package), owned by root and writable by root alone"},
    {"Failed to make / slave", "the file system's root is not a mount point, as in a chroot",
     "run kelo outside the chroot, or bind its root onto itself before entering it (mount --bind DIR DIR)"},
    {"kernel does not allow non-privileged user namespaces", "the kernel refuses user namespaces to this user",
     "allow them: sysctl kernel.unprivileged_userns_clone=1 (and a user.max_user_namespaces above 0)"},
    {"setting up uid map: Permission denied", "AppArmor refuses user namespaces to programs it does not confine",
     "allow them: sysctl kernel.apparmor_restrict_unprivileged_userns=0, or an AppArmor profile for bwrap that "
     "grants userns"},
    {"kernel does not support user namespaces", "the kernel has no user namespaces",
     "run kelo on a kernel built with them (CONFIG_USER_NS)"},
    {"Creating new namespace failed: No space left on device", "the machine allows no user namespaces",
     "allow them: sysctl user.max_user_namespaces above 0"},
    {"Creating new namespace failed: Operation not permitted",
     "new namespaces are refused here, as in a container that forbids them",
     "allow user namespaces where kelo runs (a container's seccomp profile and capabilities), or run kelo outside "
     "the container"},
    {"Can't mount proc on", "the machine masks its /proc, as container engines do, so the sandbox cannot mount its own",
     "run the container with an unmasked /proc (e.g. docker's --security-opt systempaths=unconfined)"},
};

}  // namespace

SandboxRefusal explain_sandbox_refusal(std::string_view message) {
  for (const Row& row : kRows) {
    if (message.find(row.fragment) == std::string_view::npos) continue;
    // The cause and the full message are joined with ": ", e.g. the message "kelo: bwrap was not
    // found" gives "bwrap is not installed: kelo: bwrap was not found" and the first row's way
    // out.
    return {std::string(row.cause) + ": " + std::string(message), std::string(row.way_out)};
  }
  // No row matched: the message alone is the cause and the way out stays empty, which is how a
  // caller tells a known refusal from an unknown one.
  return {std::string(message), {}};
}

}  // namespace kelo::process
