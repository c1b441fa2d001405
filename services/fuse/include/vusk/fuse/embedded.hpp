#pragma once
// The spine of vusk_fuse: the command line, then one run: prepare, mount,
// announce, run the request loop (and the sync task) on one thread's
// io_context, and tear down in a fixed order. A program or an embedding
// caller supplies the model through a ServiceBackend.

#include <memory>
#include <optional>
#include <span>
#include <string>


#include "vusk/common/byte_io.hpp"
#include "vusk/common/result.hpp"
#include "vusk/fuse/fs_tree.hpp"
#include "vusk/fuse/options.hpp"
#include "vusk/fuse/readiness.hpp"
#include "vusk/fuse/stop_flag.hpp"

namespace asio {
class io_context;
}

namespace vusk::fuse {

// What a run needs besides mounting and the loop.
class ServiceBackend {
 public:
  virtual ~ServiceBackend() = default;
  // Before mounting: the private repository (whose own tasks go on `io`,
  // the run's one io_context), the signer, its resolution at the home.
  // The error's message is the run's error text.
  virtual Result<void> prepare(const InProcessRuntimeConfig& config, asio::io_context& io) = 0;
  // After mounting: the model over the mount's inode table.
  virtual std::unique_ptr<FsTree> make_tree(const InProcessRuntimeConfig& config,
                                            InodeTable inodes) = 0;
  // Starts the sync task beside the loop (nothing without a home): as a
  // task of `io`, the run's one io_context, or on a thread of its own.
  virtual void start_sync(asio::io_context& io, std::shared_ptr<StopFlag> stop) {
    (void)io;
    (void)stop;
  }
  // Called once the loop has ended and the stop flag is set: ends the sync
  // task (aborting it where it waits) and returns when it has finished.
  // `io` may be run here to let a task of it finish.
  virtual void finish_sync(asio::io_context& io) { (void)io; }
};

struct RunSettings {
  bool announce = true;       // "vusk-fuse mounted on {}" on `out` and in the log
  bool stop_on_signals = false;  // SIGINT and SIGTERM set the stop flag
  std::optional<ReadinessSender> readiness;
};

// Runs the client until the loop ends and the mount point is unmounted.
// Errors, in order: "failed to create asynchronous runtime: {}", the
// backend's preparation, "mount failed: {}", "vusk-fuse readiness receiver
// dropped" (the device is closed, nothing unmounted). A loop that ends
// with an error other than "unmounted" is logged ("session error: {}"),
// not returned.
Result<void> run_service(const InProcessRuntimeConfig& config, std::shared_ptr<StopFlag> stop,
                         RunSettings settings, ServiceBackend& backend, ByteWriter& out);

// The program: `args` with the program name first. 0 after a complete run
// or the usage; 1 after an option error ("error: {}", an empty line, the
// usage, on `err`) or a failed run ("error: {}" on `err`).
int run_service_cli(std::span<const std::string> args, ByteWriter& out, ByteWriter& err,
                    ServiceBackend& backend);

}  // namespace vusk::fuse
