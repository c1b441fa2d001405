/*
 * Reads /proc/<pid>/status to tell whether a process still runs and how much memory it holds.
 * Fields are found by their "Name:" prefix, and an unreadable or unparsable value gives an empty
 * string or 0.
 */
#include "process_watch.hpp"

#include <fstream>
#include <string>

namespace vusk::hostile {
namespace {

// One "Name:  value ..." line of /proc/<pid>/status.
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return line.substr(name.size() + 1);
  }
  return {};
}

std::uint64_t kib_field(pid_t pid, const std::string& name) {
  std::string value = status_field(pid, name);
  try {
    // A value such as "\t  1234 kB" yields 1234, because stoull skips the leading blanks and stops
    // at " kB".
    return value.empty() ? 0 : std::stoull(value);
  } catch (...) {
    return 0;
  }
}

}  // namespace

bool alive(pid_t pid) {
  std::string state = status_field(pid, "State");
  // A missing process has no status file, so it reads as not alive; a zombie's state reads "Z
  // (zombie)".
  return !state.empty() && state.find('Z') == std::string::npos;
}

std::uint64_t rss_kib(pid_t pid) { return kib_field(pid, "VmRSS"); }
std::uint64_t peak_rss_kib(pid_t pid) { return kib_field(pid, "VmHWM"); }

}  // namespace vusk::hostile
