/*
 * Runs the filesystem service. run_service mounts the device, reports readiness, builds the
 * backend's tree, and drives the kernel request loop and the backend's sync on one single-threaded
 * io_context until the loop ends; then it stops the sync, unmounts and tears everything down. The
 * backend's prepare runs before the mount, make_tree after it, and finish_sync only after the stop
 * flag has been set. run_service_cli wraps this with command-line parsing and exit codes.
 */
#include "vusk/fuse/embedded.hpp"

#include <csignal>
#include <exception>
#include <optional>
#include <mutex>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/fuse/mount.hpp"
#include "vusk/fuse/session.hpp"

namespace vusk::fuse {
namespace {

spdlog::logger& logger() {
  static const auto log = vusk::log::get("vusk_fuse::embedded");
  return *log;
}

// The first logger installed in the process stays in force.
void install_logger() {
  static std::once_flag once;
  std::call_once(once, [] { vusk::log::install(std::make_shared<spdlog::sinks::stderr_sink_mt>()); });
}

void write_text(ByteWriter& w, const std::string& text) {
  (void)w.write(text);
  (void)w.flush();
}

}  // namespace

Result<void> run_service(const InProcessRuntimeConfig& config, std::shared_ptr<StopFlag> stop,
                         RunSettings settings, ServiceBackend& backend, ByteWriter& out) {
  const std::string mount_point = config.mount;
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    return fail("failed to create asynchronous runtime: {}", e.what());
  }
  // Caught from before the mount on, so a signal never leaves a dead mount.
  std::optional<asio::signal_set> signals;
  if (settings.stop_on_signals) {
    signals.emplace(*io, SIGINT, SIGTERM);
    // The flag is set only when the wait completes without error; cancelling the set on teardown
    // yields an error code and does nothing.
    signals->async_wait([stop](const asio::error_code& ec, int) {
      if (!ec) stop->request_stop();
    });
  }

  VUSK_TRY(backend.prepare(config, *io));

  // Without rw the mount gets the "ro" option, and a failed mount returns before any tree or sync
  // exists.
  auto device = mount(mount_point, "vusk-fuse", config.rw ? "" : "ro");
  if (!device) return fail("mount failed: {}", device.error().message());

  if (settings.announce) {
    log::info(logger(), "vusk-fuse mounted on {}", mount_point);
    write_text(out, fmt::format("vusk-fuse mounted on {}\n", mount_point));
  }
  if (settings.readiness) {
    const bool taken = settings.readiness->send(InProcessRuntimeReady{mount_point});
    // The sender is dropped right after its one send, so the channel closes from this side.
    settings.readiness.reset();
    if (!taken) return fail("vusk-fuse readiness receiver dropped");  // closes the device
  }

  std::unique_ptr<FsTree> tree = backend.make_tree(config, InodeTable(config.root));

  backend.start_sync(*io, stop);
  std::optional<Result<void, SessionError>> ended;
  spawn_session_loop(*io, std::move(*device), *tree, stop,
                     [&ended](Result<void, SessionError> r) { ended = std::move(r); });
  // Runs one handler at a time, so the loop stops as soon as the session reports its end, or when
  // no work is left.
  while (!ended && io->run_one() > 0) {
  }
  // The flag is set even after a DESTROY, so the sync task also sees the request to finish before
  // finish_sync runs.
  stop->request_stop();
  backend.finish_sync(*io);
  signals.reset();

  // ENOTCONN means the filesystem was already unmounted, so only other errors are logged; either
  // way run_service returns success.
  if (ended && !*ended && ended->error().code != ENOTCONN) {
    log::warn(logger(), "session error: {}", ended->error().message);
  }
  unmount(mount_point);
  io->stop();
  io.reset();  // drops whatever tasks remain before the model they may use
  tree.reset();
  return {};
}

int run_service_cli(std::span<const std::string> args, ByteWriter& out, ByteWriter& err,
                    ServiceBackend& backend) {
  install_logger();
  // The first argument is the program name and is skipped, and an empty list is passed on as it
  // is.
  const auto rest = args.empty() ? args : args.subspan(1);
  auto cli = parse_command_line(rest, read_fuse_environment());
  if (!cli) {
    write_text(err, fmt::format("error: {}\n\n{}", cli.error().message(), usage_text()));
    return 1;
  }
  if (cli->help) {
    write_text(err, usage_text());
    return 0;
  }
  RunSettings settings;
  settings.stop_on_signals = true;
  auto ran = run_service(cli->config, std::make_shared<StopFlag>(), std::move(settings), backend, out);
  if (!ran) {
    write_text(err, fmt::format("error: {}\n", ran.error().message()));
    return 1;
  }
  return 0;
}

}  // namespace vusk::fuse
