#pragma once
// One daemon per repository directory: an exclusive flock on
// "vusk-socket.pid", taken without waiting before anything is bound and
// held until the process ends. The file says which process runs and on
// which TCP port: "<pid> <port>\n".

#include <string>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/common/unique_fd.hpp"

namespace vusk::vuskd::instance {

inline constexpr const char* kPidFileName = "vusk-socket.pid";

// Opens (creating, never truncating) and locks the PID file. Failures in
// order: "failed to open PID file: <path>" (system error as cause);
// "Another instance is already running (PID file: <path>, PID: <content>)"
// with the file's trimmed text, "unknown" when empty; "failed to acquire
// lock on PID file" (system error as cause).
Result<UniqueFd> acquire_instance_lock(const std::string& path);

// Replaces the locked file's content with "<pid> <port>\n".
Result<void> write_pid_file(int fd, long pid, unsigned port);

// Removes the PID file and the start-up Unix sockets when the daemon ends,
// then releases the lock (closing the file). Give absolute paths, resolved
// before daemonising moves the working directory to "/" (relative ones are
// resolved at construction). Removal errors are ignored.
class InstanceGuard {
 public:
  InstanceGuard(std::vector<std::string> paths, UniqueFd pid_file);
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  ~InstanceGuard();

 private:
  std::vector<std::string> paths_;
  UniqueFd pid_file_;
};

// `path` resolved against the working directory (as given when that
// cannot be read).
std::string absolute_path(const std::string& path);

}  // namespace vusk::vuskd::instance
