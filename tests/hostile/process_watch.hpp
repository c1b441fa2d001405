#pragma once
// What every hostile probe checks of the process it attacks: that it still
// runs and how much memory it holds.

#include <sys/types.h>

#include <cstdint>

namespace vusk::hostile {

// True while `pid` exists and is not a zombie.
bool alive(pid_t pid);

// Resident set size of `pid` in KiB (VmRSS); 0 when it cannot be read.
std::uint64_t rss_kib(pid_t pid);

// Peak resident set size of `pid` in KiB (VmHWM); 0 when it cannot be read.
std::uint64_t peak_rss_kib(pid_t pid);

}  // namespace vusk::hostile
