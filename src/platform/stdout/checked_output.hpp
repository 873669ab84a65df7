// Standard output of the command line, with its failures kept.
//
// Every text a command prints goes through `write`, which flushes what C stdio holds and writes
// the text to the descriptor at once. The first failed write (a full disk, a closed descriptor) is said at once on standard error as
// "error: failed to write output: {reason}" and remembered, so that the command can end with exit
// status 1 instead of reporting success over lost output. A reader that went away (EPIPE, as in
// `kelo events | head -1`) is remembered but not said. After a failure nothing more is written.
//
//   stdoutput::write(text);
//   if (stdoutput::failed()) ...   // stop producing what nobody can read
//   ...
//   if (stdoutput::finish()) exit(1);
#pragma once

#include <string_view>

namespace kelo::stdoutput {

// Writes `text` to standard output and flushes it; false once any write to it has failed.
bool write(std::string_view text);

// Whether a write to standard output has failed so far.
bool failed() noexcept;

// Flushes what C stdio still holds for standard output and tells whether a write to it ever
// failed, whoever wrote (a failure this flush finds is said as `write` says it).
bool finish();

}  // namespace kelo::stdoutput
