#pragma once
// The standard-input control channel: JSON lines in, "VUSKD_..." lines out
// (see control_request.hpp). Runs on a thread of its own, because standard
// input may be a file or /dev/null, which epoll refuses; nothing waits for
// that thread at shutdown. Lines are handled one at a time: a listen binds
// here, then the listener manager starts what was bound, and its answer is
// written before the next line is read.

#include <cstdio>
#include <memory>
#include <string>

namespace vusk::vuskd::socket {
class ManagerInbox;
}

namespace vusk::vuskd::control {

// Reads `input` (standard input in the daemon) until it ends, cannot be
// read or holds a line that is not UTF-8; writes the answers to standard
// output. Blocks the calling thread.
void run_listener_control(int input_fd, std::string repo_dir,
                          std::weak_ptr<socket::ManagerInbox> inbox);

// Writes `line` and a line feed to standard output and flushes it; false
// when the write failed.
bool emit_control_line(const std::string& line);

}  // namespace vusk::vuskd::control
