// The error of turning a project directory into validated configuration.
//
// Seven variants with fixed display texts. `InvalidYaml` keeps the decoder's reason with its
// position, the decoded text and a byte span into it; that text is the interpolated one and can
// hold secrets, so no display form renders an excerpt of it, and values that came from the
// environment are masked in the reason. A store URL is shown with its password masked.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/decode_error.hpp"

namespace kelo::config {

// An operating-system I/O failure: "strerror text (os error N)", or a fixed text such as
// "stream did not contain valid UTF-8" (code 0).
struct IoError {
  int code = 0;
  std::string message;
  static IoError from_errno(int err);
  static IoError invalid_utf8();
  static IoError not_regular_file();
};

// A byte range [start, end) of a text.
struct TextSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};

struct SourceCode {
  std::string text;  // the text that was decoded
  std::string name;  // the file's path in display form
};

class ConfigError {
public:
  struct Io {
    std::filesystem::path path;
    IoError source;
  };
  struct InvalidYaml {
    std::filesystem::path path;
    std::string message;  // the decoder's reason and position, shown after the path
    std::shared_ptr<const SourceCode> source_code;
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  struct Validation {
    std::string message;
    std::string hint;
    std::filesystem::path file;
    std::string advice{};  // said before the hint where a near name is known ("did you mean `x`?")
  };
  struct UnresolvedVariable {
    std::string name;
    std::filesystem::path file;
    std::size_t line = 0;        // 1-based line of the placeholder; 0 when unknown
    std::string suggestion{};    // a placeholder name close to `name` that would resolve
  };
  struct Cycle {
    std::string pipeline;
    std::vector<std::string> steps;
  };
  struct Duplicate {
    std::string kind;
    std::string name;
    std::filesystem::path first;
    std::filesystem::path second;
  };
  struct UnsupportedStoreUrl {
    std::string url;
  };
  using Variant = std::variant<Io, InvalidYaml, Validation, UnresolvedVariable, Cycle, Duplicate, UnsupportedStoreUrl>;

  ConfigError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit from each variant

  const Variant& variant() const noexcept { return v_; }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&v_);
  }

  std::string display() const;
  // What a user of the command line can do about it, for a "hint:" line under the display text;
  // empty when nothing is known. `Validation`: the advice, then the hint. `UnresolvedVariable`:
  // the line, and where an environment variable can be set or the near name that would resolve.
  std::string way_on() const;
  // The display text, then "\nhint: " and the way on when there is one.
  std::string display_with_way_on() const;

  // `Io` for a file or directory.
  static ConfigError from_io(const std::filesystem::path& path, IoError e);
  // `Io` for a directory whose listing failed.
  static ConfigError dir_io_error(const std::filesystem::path& dir, IoError e);
  // `InvalidYaml` from a decoding error of `text` (the text that was decoded): the message is the
  // error's reason, key path and position ("at line L column C", also at the first character),
  // the span the byte offset of the line and column it reports. Values inserted from the
  // environment at `env_spans` of `text` show as "***" where the reason names the faulty value.
  static ConfigError from_yaml(const std::filesystem::path& path, std::string text, const DecodeError& e,
                               const std::vector<TextSpan>& env_spans = {});

private:
  Variant v_;
};

// The byte offset of a zero-based line and column (in characters) in a text: lines end at line
// feeds; clamped to the text's length.
std::size_t byte_offset(std::string_view text, std::size_t line, std::size_t column);

// A path in lossy display form.
std::string display_path(const std::filesystem::path& p);

// A URL with the password of its user information replaced by "***".
std::string mask_url_password(std::string_view url);

}  // namespace kelo::config
