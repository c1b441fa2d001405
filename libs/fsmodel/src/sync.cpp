/*
 * Mirrors packets from a home into a local repository. run_watch_sync opens one connection for a
 * WATCH stream and another for fetching, and for every line that names an .H3 hash it fetches that
 * packet with GET and stores it. sync_loop_until repeats that cycle with a pause between cycles
 * until stop is set. SyncTask runs the loop on its own thread and swaps the pause for a
 * condition-variable wait, so stop() cuts the pause short through the shared stop_ flag.
 */
#include "vusk/fsmodel/sync.hpp"

#include <thread>

#include <fmt/format.h>

#include "tree_internal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::fsmodel {

// Only lines starting with "+ " count, and the hash is the last path part, so "+ //g/a/x.H3" gives
// "x.H3".
std::optional<std::string_view> watch_line_hash(std::string_view line) {
  if (!line.starts_with("+ ")) return std::nullopt;
  const std::string_view rest = line.substr(2);
  const std::size_t slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (!last.ends_with(".H3")) return std::nullopt;
  return last;
}

Result<void> fetch_and_store(HomeConnection& fetch, vuskd::repository::Repository& repo,
                             std::string_view hash, std::string_view non_packet_message) {
  HomeOutcome outcome =
      fetch.send({HomeRequest::Command::Get, "////" + std::string(hash), {}});
  if (!outcome.reply) return Unexpected(std::move(outcome.reply).error());
  const HomeReply& reply = *outcome.reply;
  if (reply.kind != HomeReply::Kind::Packet) {
    // The caller's message is a runtime format string whose placeholder receives the reply's debug
    // text.
    return fail(fmt::format(fmt::runtime(non_packet_message), reply.debug));
  }
  return repo.store(reply.bytes, detail::internal());
}

Result<void> run_watch_sync(SyncHome& home, vuskd::repository::Repository& repo,
                            const std::atomic<bool>& stop, const SyncSettings& settings) {
  auto stopped = [&stop] { return stop.load(std::memory_order_relaxed); };
  VUSK_ASSIGN_OR_RETURN(std::unique_ptr<HomeConnection> watch_connection, home.connect());
  // Fetches use a second connection because the first one is handed to the watch stream.
  VUSK_ASSIGN_OR_RETURN(std::unique_ptr<HomeConnection> fetch_connection, home.connect());
  VUSK_ASSIGN_OR_RETURN(std::unique_ptr<WatchStream> stream,
                        home.watch(*watch_connection, settings.root, settings.capacity));
  auto fetch_failed = [&settings](std::string_view hash, const Error& error) {
    if (settings.on_fetch_error) settings.on_fetch_error(hash, error);
  };
  while (!stopped()) {
    auto line = stream->next();
    // A wait cut short by the stop is no failure of the home.
    if (!line) return stopped() ? Result<void>() : Unexpected(std::move(line).error());
    // An empty line means the stream ended, and the cycle then returns success.
    if (!*line) break;
    const std::optional<std::string_view> hash = watch_line_hash(**line);
    if (!hash) continue;
    // A fetch connection dropped earlier is reopened lazily; if that fails, the hash is reported
    // and skipped, not retried.
    if (!fetch_connection) {
      auto reopened = home.connect();
      if (!reopened) {
        fetch_failed(*hash, reopened.error());
        continue;
      }
      fetch_connection = std::move(*reopened);
    }
    auto stored = fetch_and_store(*fetch_connection, repo, *hash, settings.non_packet_message);
    if (stored) continue;
    fetch_failed(*hash, stored.error());
    // After a failed fetch, the connection is kept only if it still reports itself usable.
    if (!fetch_connection->usable()) fetch_connection.reset();
  }
  return {};
}

void sync_loop_until(SyncHome& home, vuskd::repository::Repository& repo,
                     const std::atomic<bool>& stop, const SyncSettings& settings) {
  while (!stop.load(std::memory_order_relaxed)) {
    auto cycle = run_watch_sync(home, repo, stop, settings);
    if (!cycle) {
      if (settings.on_watch_error) settings.on_watch_error(cycle.error());
    } else if (settings.on_stream_ended) {
      settings.on_stream_ended();
    }
    // Checked again so that a stop during the cycle returns without pausing.
    if (stop.load(std::memory_order_relaxed)) return;
    if (settings.sleep) {
      settings.sleep(settings.pause);
    } else {
      std::this_thread::sleep_for(settings.pause);
    }
  }
}

SyncSettings logged_sync_settings(const std::string& log_target, std::string root,
                                  std::size_t capacity, std::string non_packet_message) {
  // The logger is captured by shared pointer, so the callbacks keep it alive after this returns.
  const std::shared_ptr<spdlog::logger> log = vusk::log::get(log_target);
  SyncSettings settings;
  settings.root = std::move(root);
  settings.capacity = capacity;
  settings.non_packet_message = std::move(non_packet_message);
  settings.on_watch_error = [log](const Error& e) {
    vusk::log::warn(*log, "sync: WATCH error: {}", e.message());
  };
  settings.on_stream_ended = [log] { vusk::log::info(*log, "sync: WATCH stream ended"); };
  settings.on_fetch_error = [log](std::string_view hash, const Error& e) {
    vusk::log::warn(*log, "sync: failed to fetch {}: {}", hash, e.message());
  };
  return settings;
}

SyncTask::SyncTask(std::shared_ptr<SyncHome> home,
                   std::shared_ptr<vuskd::repository::Repository> repository, SyncSettings settings) {
  // The pause waits on woken_ and returns as soon as stop_ is set, instead of always sleeping the
  // full pause.
  settings.sleep = [this](std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, pause, [this] { return stop_.load(); });
  };
  thread_ = std::thread([this, home = std::move(home), repository = std::move(repository),
                         settings = std::move(settings)] {
    sync_loop_until(*home, *repository, stop_, settings);
  });
}

SyncTask::~SyncTask() {
  // Stop must come before join; otherwise join would wait for a loop that keeps running.
  stop();
  if (thread_.joinable()) thread_.join();
}

void SyncTask::stop() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the mutex, so a waiter between checking the predicate and blocking
    // cannot miss the notify.
    stop_.store(true);
  }
  woken_.notify_all();
}

}  // namespace vusk::fsmodel
