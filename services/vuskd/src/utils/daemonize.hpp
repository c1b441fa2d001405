#pragma once
// Detaching from the terminal: fork, setsid, fork again; the grandchild
// goes on in "/" with umask 077 (the repository holds its key in the
// clear), standard input on /dev/null and standard output and error on the
// log. The parents exit 0 at once, cleaning nothing up. Call it only while
// the process has a single thread.

#include "vusk/common/result.hpp"
#include "vusk/common/unique_fd.hpp"

namespace vusk::vuskd::utils::cli {

// Consumes `log_fd` (closed either way). A failure is the system error.
Result<void> daemonize(UniqueFd log_fd);

}  // namespace vusk::vuskd::utils::cli
