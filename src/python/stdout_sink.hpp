// The console of runs started from Python: their progress lines go through `sys.stdout`, so that
// a caller's redirection (`contextlib.redirect_stdout`, a replaced stream) receives them in order
// with what Python printed before.
#pragma once

#include <functional>
#include <string_view>

namespace kelo::python {

// A console sink that may be called from any thread without the GIL: it takes the GIL, writes the
// text to the `sys.stdout` of that moment and flushes it. Without a `sys.stdout` (None) the text
// goes to the process's standard output as before; an exception of the stream is dropped.
std::function<void(std::string_view)> python_stdout_sink();

}  // namespace kelo::python
