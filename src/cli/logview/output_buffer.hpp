// Standard output of the listings, gathered into large writes: a listing prints as it reads and
// holds at most one buffer of text. Whatever was gathered is written when the buffer goes away, so
// lines printed before a failure stay printed. Writes are checked (stdoutput::write).
#pragma once

#include <string>

#include "platform/stdout/checked_output.hpp"

namespace kelo::cli {

class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() { flush(); }

  std::string& text() noexcept { return text_; }
  // Writes the text out once it has grown past 64 KiB.
  void spill() {
    if (text_.size() > (std::size_t{1} << 16)) flush();
  }
  void flush() {
    stdoutput::write(text_);
    text_.clear();
  }
  // A write of standard output failed: a listing stops, as nothing more of it can be read.
  static bool failed() noexcept { return stdoutput::failed(); }

 private:
  std::string text_;
};

}  // namespace kelo::cli
