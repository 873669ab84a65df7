// Why a sandbox could not be made (sandbox.hpp's Unavailable message, bwrap's own words most of
// the time), said as a user can act on it: the cause in plain words and the way out.
//
//   auto why = explain_sandbox_refusal("bwrap: Failed to make / slave: Invalid argument");
//   // why.cause: "the file system's root is not a mount point, as in a chroot: bwrap: Failed ..."
//   // why.way_out: "run kelo outside the chroot, or bind its root onto itself ..."
#pragma once

#include <string>
#include <string_view>

namespace kelo::process {

struct SandboxRefusal {
  std::string cause;    // the plain cause, then the message as it came; the message alone when unknown
  std::string way_out;  // what to do; empty when the message is not one of the known refusals
};

SandboxRefusal explain_sandbox_refusal(std::string_view message);

}  // namespace kelo::process
