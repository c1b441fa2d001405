#pragma once
// The untolvd program: command line, shim assets, the listener and one
// task per connection on a single-threaded runtime.

#include <string>
#include <vector>

namespace vusk::untolvd {

// `args` starts with the program name. Returns the exit code (0 or 1).
int run_service_cli(const std::vector<std::string>& args);

}  // namespace vusk::untolvd
