// The sandbox's first process (sandbox_init/main.cpp), built with the library and carried in it
// (kelo_sandbox_init_image.cpp is generated from the program at build time).
#pragma once

#include <cstddef>

namespace kelo::process::detail {

extern const unsigned char kSandboxInitImage[];
extern const std::size_t kSandboxInitImageSize;

}  // namespace kelo::process::detail
