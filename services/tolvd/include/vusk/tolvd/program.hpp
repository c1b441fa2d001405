#pragma once
// The bridge program: parse, build the single-threaded runtime, run the
// mode, report. Writes nothing but the usage texts, "error: " lines and,
// in get mode, the packet bytes.
#include <string>
#include <vector>

namespace vusk::tolvd {

// `args` without the program name. Returns the exit status: 0 on success
// and after help, 1 after any error.
int run_service_cli(const std::vector<std::string>& args);

}  // namespace vusk::tolvd
