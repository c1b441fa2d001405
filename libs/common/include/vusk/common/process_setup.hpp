#pragma once
// What every program does first, before any of its own code runs.

#include "vusk/common/result.hpp"

namespace vusk {

// Ignores SIGPIPE, so that writing to a closed pipe or socket fails with an
// error instead of ending the process, and opens /dev/null on each of the
// descriptors 0, 1 and 2 that is closed, so that no file the program opens
// later takes the place of a standard stream. Fails only when /dev/null
// cannot be opened.
Result<void> prepare_process();

}  // namespace vusk
