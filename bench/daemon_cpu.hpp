// The CPU a spawned daemon spends, read from /proc/<pid>/stat (utime and
// stime of all its threads), for counters that set it beside the
// signature work the same requests need.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace vusk::bench {

// User plus system CPU seconds of `pid` so far; negative when unreadable.
inline double process_cpu_seconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return -1;
  char text[1024];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[n] = '\0';
  // The command name may hold spaces: fields are counted after its ')'.
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return -1;
  unsigned long utime = 0, stime = 0;
  // Field 3 (state) follows the ')'; utime and stime are fields 14 and 15.
  if (std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace vusk::bench
