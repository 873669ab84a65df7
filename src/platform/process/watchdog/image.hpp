// The watchdog program's executable, built with the library and carried in it (kelo_watchdog_image.cpp
// is generated from the program at build time).
#pragma once

#include <cstddef>

namespace kelo::process::detail {

extern const unsigned char kWatchdogImage[];
extern const std::size_t kWatchdogImageSize;

}  // namespace kelo::process::detail
