// The `vusk` program.

#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "vusk/cli/dispatch.hpp"
#include "vusk/common/log.hpp"
#include "vusk/version_text.hpp"

int main(int argc, char** argv) {
  using namespace vusk::cli;
  // Packets run to 32 MiB and a little more, past the largest block the
  // allocator would otherwise map afresh for each one: every such packet
  // then faulted in its pages anew, which costs more than the bytes' copy.
  // Heap blocks are reused warm; a short-lived program loses nothing by
  // keeping them until it exits.
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // The logger first, so that everything after it can log; without any
  // filter only errors show.
  if (auto filter = vusk_log_filter(process_env("VUSK_LOG"), process_env("SPDLOG_LEVEL"))) {
    ::setenv("SPDLOG_LEVEL", filter->c_str(), 1);
  }
  vusk::log::install(std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                     process_env("SPDLOG_LEVEL") ? "" : "error");
  return run_program(argc, argv, [](std::span<const std::string> args, StdIo& io) {
    std::vector<std::string> all{"vusk"};
    all.insert(all.end(), args.begin(), args.end());
    return vusk_main(all, io, process_env, vusk::kVersionText);
  });
}
