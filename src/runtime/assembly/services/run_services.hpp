// Handing a runtime's parts to the pipeline driver.
//
//   auto result = handlers::run_pipeline(assembly::run_services(*rt), std::move(request));
//
// The services share the runtime's instances (nothing is copied but the root text and the
// approval settings); the console is left empty, i.e. standard output.
#pragma once

// The runtime hands its parts to the pipeline driver above it, so the driver never depends on the Runtime.
#include "handlers/run_services.hpp"
#include "runtime/assembly/runtime.hpp"

namespace kelo::assembly {

handlers::RunServices run_services(const Runtime& runtime);

}  // namespace kelo::assembly
