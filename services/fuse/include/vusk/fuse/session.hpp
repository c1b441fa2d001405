#pragma once
// The kernel request loop: reads one request at a time from the device,
// dispatches it, writes the reply, and repeats until DESTROY, the stop
// flag, or a device failure. Runs as one task of a single-threaded
// io_context; the device is non-blocking and waited on through the reactor.

#include <functional>
#include <memory>
#include <string>

#include "vusk/common/result.hpp"
#include "vusk/common/unique_fd.hpp"
#include "vusk/fuse/fs_tree.hpp"
#include "vusk/fuse/stop_flag.hpp"

namespace asio {
class io_context;
}

namespace vusk::fuse {

// Why the loop ended, when it was not DESTROY or the stop flag.
struct SessionError {
  int code = 0;  // an errno; ENOTCONN: the filesystem was unmounted
  std::string message;
};

// Ends with success on DESTROY or a set stop flag; with ENOTCONN
// "unmounted" when the device reports ENODEV or reads zero bytes; with the
// OS error otherwise. Reads shorter than a request header are dropped; a
// reply that cannot be written is logged ("reply error for op {}: {}")
// and the loop goes on. The loop owns and closes `device`.
//
// Starts the loop as a task of `io`; `done` gets how it ended, on the
// thread running `io`. A loop that throws ends with code 0 "request loop
// failed". `tree` must outlive the task.
using SessionDone = std::function<void(Result<void, SessionError>)>;
void spawn_session_loop(asio::io_context& io, UniqueFd device, FsTree& tree,
                        std::shared_ptr<StopFlag> stop, SessionDone done);

// The same loop on an io_context of its own, until it ends.
Result<void, SessionError> run_session_loop(UniqueFd device, FsTree& tree,
                                            std::shared_ptr<StopFlag> stop);

}  // namespace vusk::fuse
