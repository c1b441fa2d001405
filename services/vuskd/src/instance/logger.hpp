#pragma once
// The daemon's log: a file (--log, or "log.current" in the repository in
// daemon mode) or standard error, filtered by SPDLOG_LEVEL and VUSK_LOG.

#include <optional>
#include <string>

#include "vusk/common/result.hpp"
#include "vusk/common/unique_fd.hpp"

namespace vusk::vuskd::instance {

// The log file and its close-on-exec duplicate (handed to daemonize).
struct LogFile {
  UniqueFd fd;
  UniqueFd dup;
};

// Opens the log file for appending, creating it: `log_option` when given
// ("failed to open log file: <option>"), else in daemon mode
// "<repo_dir>/log.current" ("failed to open default log file: <path>");
// otherwise nothing. A failed duplication closes the file.
Result<std::optional<LogFile>> open_log_file(const std::optional<std::string>& log_option,
                                             bool daemon, const std::string& repo_dir);

// The SPDLOG_LEVEL text for `vusk_log` (VUSK_LOG's value): the four library
// names "=<level>", after `filter` (the old SPDLOG_LEVEL) when present.
std::string vusk_log_filter(const std::optional<std::string>& filter, const std::string& vusk_log);

// Installs the process logger writing to `fd` (standard error when -1).
// In daemon mode without VUSK_LOG and SPDLOG_LEVEL, VUSK_LOG becomes
// "info". Never fails.
void init_logger(int fd, bool daemon);

}  // namespace vusk::vuskd::instance
