// The system-call filter a sandbox's processes run under (sandbox.hpp hands it to bwrap).
//
// `socket(2)` of the AF_UNIX family fails with EACCES: nothing inside can open a unix socket, so no
// server of the machine that listens on one (a terminal multiplexer, an ssh agent, the session bus,
// a container engine), named or abstract, can be asked to run something outside. `socketpair(2)`
// stays, as do TCP and UDP sockets. `io_uring_setup(2)` fails with ENOSYS (programs fall back to
// plain calls), since a ring makes sockets without the `socket` call. The family is compared on the
// low 32 bits alone, as the kernel reads it.
//
// The filter holds for this machine's native system-call ABI only; a process that calls through
// another one (i386's `int 0x80`, where `socket` hides behind `socketcall`, or x32) is killed, since
// no filter could read the family there.
#pragma once

#include <expected>
#include <string>

namespace kelo::process {

// A readable descriptor (close-on-exec) holding the filter as a BPF program, to be read once to
// its end: a fresh one per call, the program itself made once per process. Error: why it cannot be
// made.
std::expected<int, std::string> sandbox_filter_descriptor();

}  // namespace kelo::process
