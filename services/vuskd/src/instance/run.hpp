#pragma once
// The daemon from its first argument to its exit status: options, the
// repository directory and its lock, binding, the log, the announcement on
// standard output, daemonising, the PID file, the runtime, the repository,
// then the listener manager until SIGTERM or SIGINT.

#include <string>
#include <vector>

namespace vusk::vuskd::instance {

// `args` with the program name first. Gives the exit status; a failed
// start is printed as "Error: ..." with its causes and gives 1.
int run_with_args(const std::vector<std::string>& args);

}  // namespace vusk::vuskd::instance
