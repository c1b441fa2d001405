#include "instance/run.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "vusk/common/error_report.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/common/process_setup.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/packet/tai.hpp"
#include "control/control_channel.hpp"
#include "instance/create_repository.hpp"
#include "vusk/vuskd/repository/loop_executor_asio.hpp"
#include "instance/instance_lock.hpp"
#include "instance/logger.hpp"
#include "instance/manual_pages.hpp"
#include "socket/blocking_pool.hpp"
#include "socket/bound_listener.hpp"
#include "socket/listener_manager.hpp"
#include "socket/request_budget.hpp"
#include "socket/session.hpp"
#include "socket/runtime_context.hpp"
#include "socket/session_threads.hpp"
#include "utils/cli.hpp"
#include "utils/daemonize.hpp"

namespace vusk::vuskd::instance {
namespace {

namespace cli = utils::cli;

// Threads of the pool that runs storage and other blocking work.
constexpr std::size_t kBlockingThreads = 64;

const std::shared_ptr<spdlog::logger>& daemon_log() {
  static const auto log = vusk::log::get("vuskd");
  return log;
}

// A SIGTERM or SIGINT that arrives between the announcement and the
// runtime's own handlers is remembered here, not fatal.
volatile std::sig_atomic_t g_early_signal = 0;
extern "C" void remember_signal(int) { g_early_signal = 1; }

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

cli::Environment read_environment() {
  cli::Environment env;
  env.path = env_text("VUSKD_PATH");
  env.listen = env_text("VUSKD_LISTEN");
  env.ring0_bootstrap_token = env_text("VUSKD_RING0_BOOTSTRAP_TOKEN");
  env.quib_max_handshakes = env_text("VUSKD_QUIB_MAX_HANDSHAKES");
  env.request_budget = env_text("VUSKD_REQUEST_BUDGET");
  env.first_request_timeout = env_text("VUSKD_FIRST_REQUEST_TIMEOUT");
  return env;
}

// Tests shrink the subscriber queue bound so that a slow reader meets it
// after a few thousand lines; anything but a positive decimal number
// leaves the default.
std::size_t subscriber_queue_limit(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 12) return segment::kSubscriberQueueLimit;
  std::size_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return segment::kSubscriberQueueLimit;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value == 0 ? segment::kSubscriberQueueLimit : value;
}

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Creates the repository directory when it is missing: parents as usual,
// the directory itself owner-only (it holds the signing key in the clear).
Result<void> make_repo_dir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  std::error_code ec;
  const std::filesystem::path path(dir);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("{}", os_error_text(errno));
  return {};
}

std::string canonical_dir(const std::string& dir) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dir, ec);
  return ec ? dir : canonical.string();
}

unsigned first_tcp_port(const std::vector<socket::BoundListener>& listeners) {
  for (const auto& l : listeners) {
    if (l.kind() == socket::ListenerKind::Tcp) return l.local.port;
  }
  return 0;
}

asio::awaitable<void> watch_signals(std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<socket::ManagerInbox> inbox) {
  std::error_code ec;
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  inbox->shutdown();
}

// What runs once the PID file is written: the runtime, the repository and
// the listener manager, until shutdown.
Result<void> serve(const cli::Settings& settings, const std::string& canonical,
                   std::vector<socket::BoundListener> listeners) {
  // Declared first, so it outlives the runtime whose tasks hold it.
  std::shared_ptr<repository::Repository> repo;
  // Plain sessions run here, one runtime per thread. Declared before the
  // main runtime and the pool: a connection a streaming task took over,
  // or a session's call still queued in the pool, is destroyed with them
  // and needs its session runtime then. Stopped once the main runtime's
  // threads are done.
  socket::SessionThreads sessions(std::max(1u, std::thread::hardware_concurrency()));
  socket::RuntimeContext io;
  // Storage calls block (fsync); many may wait at once, as a runtime's blocking
  // pool lets them.
  socket::BlockingPool blocking(kBlockingThreads);
  RepositorySettings repo_settings;
  repo_settings.dir = canonical;
  repo_settings.phc = settings.phc;
  repo_settings.ring0_bootstrap_token = settings.ring0_bootstrap_token;
  repo_settings.backend = choose_backend(settings.memory, env_text("VUSKD_BACKEND"));
  repo_settings.subscriber_queue_limit =
      subscriber_queue_limit(env_text("_VUSKD_SUBSCRIBER_QUEUE_LIMIT"));
  VUSK_ASSIGN_OR_RETURN(repo, create_repository(repo_settings, io.get_executor()));
  if (settings.phc) VUSK_TRY(check_phc(settings.phc, repo->get_repo_phc()));

  auto config = std::make_shared<socket::ListenerConfig>(packet::Tai::now());
  config->transports->replace(socket::compute_transports(listeners));
  config->disabled.insert(settings.disabled.begin(), settings.disabled.end());
  config->version = std::string(cli::version_string());
  config->quib_max_handshakes = settings.quib_max_handshakes;
  config->request_budget =
      std::make_shared<socket::RequestBudget>(settings.request_budget, socket::kSessionMaxHeld);
  config->first_request_timeout = settings.first_request_timeout;

  auto inbox = std::make_shared<socket::ManagerInbox>(io.get_executor());
  auto signals = std::make_shared<asio::signal_set>(io);
  std::error_code ec;
  signals->add(SIGTERM, ec);
  if (ec) {
    vusk::log::error(*daemon_log(), "failed to install SIGTERM handler: {}", ec.message());
    inbox->shutdown();
  } else {
    signals->add(SIGINT, ec);
    if (ec) {
      vusk::log::error(*daemon_log(), "failed to install SIGINT handler: {}", ec.message());
      inbox->shutdown();
    }
  }
  if (g_early_signal) inbox->shutdown();
  asio::co_spawn(io, watch_signals(signals, inbox), asio::detached);

  if (::isatty(STDIN_FILENO) == 0) {
    std::thread(control::run_listener_control, STDIN_FILENO, canonical,
                std::weak_ptr<socket::ManagerInbox>(inbox))
        .detach();
  }

  socket::ServeContext context{repo, config, io.get_executor(), blocking.get_executor(), &io,
                               &sessions};
  auto manager = std::make_shared<socket::RepoSocket>(config, context);
  Result<void> outcome;
  asio::co_spawn(io, manager->run_listeners(std::move(listeners), inbox),
                 [&](std::exception_ptr error, Result<void> result) {
                   outcome = error ? Result<void>(fail("listener manager failed"))
                                   : std::move(result);
                   io.stop();
                 });
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  sessions.stop();
  blocking.stop();
  blocking.join();
  // Work pending on one runtime may own objects of another: let it all go
  // while every runtime still exists. What a destroyed handler posts to a
  // runtime already done goes in the second round.
  for (int round = 0; round < 2; ++round) {
    sessions.abandon_pending();
    io.abandon_pending();
  }
  return outcome;
}

Result<void> start(const std::vector<std::string>& args, const cli::Settings& settings) {
  VUSK_TRY(make_repo_dir(settings.repo_dir));
  const std::string pid_path = socket::join_path(settings.repo_dir, kPidFileName);
  VUSK_ASSIGN_OR_RETURN(UniqueFd pid_file, acquire_instance_lock(pid_path));
  VUSK_ASSIGN_OR_RETURN(auto listeners,
                        socket::bind_listeners(settings.bind_specs, settings.repo_dir));
  // Absolute now: daemonising moves the working directory to "/".
  std::vector<std::string> remove_at_exit{absolute_path(pid_path)};
  for (const auto& l : listeners) {
    if (l.kind() == socket::ListenerKind::Unix) remove_at_exit.push_back(absolute_path(l.local.path));
  }
  VUSK_ASSIGN_OR_RETURN(auto log_file,
                        open_log_file(settings.log_file, settings.daemon, settings.repo_dir));
  init_logger(log_file ? log_file->fd.get() : -1, settings.daemon);
  vusk::log::info(*daemon_log(), "{}", cli::startup_args_message(args));
  const std::string canonical = canonical_dir(settings.repo_dir);

  std::signal(SIGTERM, remember_signal);
  std::signal(SIGINT, remember_signal);
  print_out("# VUSK Socket Repo starting...\n");
  print_out("VUSKD_REPO=" + canonical + "\n");
  if (!listeners.empty()) print_out("VUSKD_LISTEN=" + socket::listen_line_value(listeners) + "\n");

  if (settings.daemon) {
    auto detached = cli::daemonize(std::move(log_file->dup));
    if (!detached) {
      print_err("daemonize failed: " + detached.error().full() + "\n");
      std::_Exit(2);
    }
  }
  VUSK_TRY(write_pid_file(pid_file.get(), static_cast<long>(::getpid()), first_tcp_port(listeners)));
  InstanceGuard guard(std::move(remove_at_exit), std::move(pid_file));
  return serve(settings, canonical, std::move(listeners));
}

}  // namespace

int run_with_args(const std::vector<std::string>& args) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (auto prepared = prepare_process(); !prepared) {
    print_err(format_error_report(prepared.error()) + "\n");
    return 1;
  }
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  const cli::CommandLine command_line = cli::parse_command_line(rest, read_environment());
  if (auto early = cli::early_exit(command_line)) {
    print_out(early->out);
    print_err(early->err);
    return early->status;
  }
  if (command_line.action == cli::Action::Manual) {
    const cli::EarlyExit shown = cli::manual_output(manual_pages(), command_line.manual_query);
    print_out(shown.out);
    print_err(shown.err);
    return shown.status;
  }
  auto started = start(args, command_line.settings);
  if (!started) {
    print_err(format_error_report(started.error()) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace vusk::vuskd::instance
