#pragma once
// The frame of a benchmark that runs the client library: the engine's units started, the process
// marked multi-threaded and the sockets loaded before the run, the units ended after it.

#include <functional>

namespace bench {

// Runs run() inside the started units and returns its status; 1, with a line on stderr under the
// program's name, when the sockets do not load or run() throws.
int RunWithUnits(const char* program, const std::function<int()>& run);

}  // namespace bench
