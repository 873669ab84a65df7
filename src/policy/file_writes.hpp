#pragma once
// The files a shell command writes: redirection targets and the destinations of the common
// file-writing programs, so that the gate can judge them as the file tools' writes are judged.
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/commands.hpp"

namespace kelo::policy {

// One path a command writes, as written (quotes removed). `tree` when the write may create,
// replace or remove a whole directory tree there (cp -r, mv, rm -r, …).
struct FileWrite {
  std::string path;
  bool tree = false;
  bool operator==(const FileWrite&) const = default;
};

struct FileWriteVerdict {
  enum class Kind { Allowed, RequiresApproval, Denied };
  Kind kind = Kind::RequiresApproval;
  std::string reason;
};

// How the gate judges the writes of a command (the file-write contract of the runtime and the
// protection of the project's governance). Must be safe to call from any number of threads.
class FileWriteJudge {
 public:
  virtual ~FileWriteJudge() = default;
  virtual FileWriteVerdict judge(const FileWrite& write) const = 0;
};

// The paths one command (its words from the command word on, wrappers already looked through)
// writes. `unknown` is set when it writes somewhere known only at run time.
std::vector<FileWrite> command_writes(const std::vector<shell::ArgWord>& words, bool& unknown);

// Paths that are not files: /dev/null, /dev/stdout, /dev/stderr (any spelling of them).
bool is_stream_device(std::string_view path);

// Commands that change the shell's working directory, after which relative paths mean
// something else.
bool changes_directory(std::string_view command_name);

}  // namespace kelo::policy
