#pragma once
// Bound listeners: the sockets of the bind specs, bound and listening
// before any asynchronous runtime exists, so that binding failures end the
// start before a thread is made. Plain descriptors; the listener manager
// registers them with the runtime later.
//
// Failures (messages):
//   "failed to bind TCP on <ip>:<port>" (and WebSocket, QUIB, UDP), with
//     the system error as cause
//   "failed to bind Unix socket <path>"
//   "Unix socket <path> is active (repo responding)"
//   "failed to remove stale socket: <path>" / "failed to remove socket: <path>"
//   the bind-spec planning errors (see bind_spec.hpp)

#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/common/unique_fd.hpp"
#include "socket/bind_spec.hpp"

namespace vusk::vuskd::socket {

struct BoundListener {
  // The socket: listening TCP for Tcp and Ws, listening Unix stream for
  // Unix, UDP for Quib and Udp. Closed when the listener is dropped.
  UniqueFd fd;
  // Kind and local address as read back (the port the system chose), or
  // for Unix the path as given.
  BindTarget local;
  // The working directory when it was bound, for relative Unix paths
  // (empty when it could not be read).
  std::string bound_cwd;

  ListenerKind kind() const { return local.kind; }
  std::string spec() const { return spec_text(local); }
};

// Binds one planned socket.
Result<BoundListener> bind_target(const BindTarget& target);

// Makes way for a Unix socket at `path`: nothing there, or something other
// than a socket, is left alone; a socket that answers is an error; a
// refused one is reported on standard error ("Removing stale socket: ...")
// and removed; any other one is removed quietly.
Result<void> cleanup_stale_socket(const std::string& path);

// Every spec's sockets in order (no specs: the defaults). On failure every
// socket bound so far is closed.
Result<std::vector<BoundListener>> bind_listeners(const std::vector<std::string>& specs,
                                                  std::string_view repo_dir);

// The first transport list: "tcp:<port>", "ws:<port>", "quib:<port>",
// "udp:<port>" per network listener in bind order; Unix gives nothing.
std::vector<std::string> compute_transports(const std::vector<BoundListener>& listeners);

// The spec texts joined by ",", as "VUSKD_LISTEN=" shows them.
std::string listen_line_value(const std::vector<BoundListener>& listeners);

}  // namespace vusk::vuskd::socket
