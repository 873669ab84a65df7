// Standard output of the listings, gathered into large writes: a listing prints as it reads and
// holds at most one buffer of text. Whatever was gathered is written when the buffer goes away, so
// lines printed before a failure stay printed.
#pragma once

#include <cstdio>
#include <string>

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
    std::fwrite(text_.data(), 1, text_.size(), stdout);
    text_.clear();
  }

 private:
  std::string text_;
};

}  // namespace kelo::cli
