#pragma once
// The sync task: keeps the in-memory repository filled with what the home
// announces. One cycle opens a watch connection and a fetch connection,
// subscribes to WATCH for the root, and for every "+ " line whose last
// "/"-segment ends in ".H3" fetches that hash ("////<hash>") and stores the
// packet locally as Internal. "- " lines and all other lines are ignored;
// a failed fetch is logged and skipped (a fetch connection it lost is
// opened again for the next line). After a cycle ends (stream ended or
// failed) the task pauses one second and starts a new one, until the stop
// flag is set. Calls block: SyncTask runs the task on a thread of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "vusk/common/result.hpp"
#include "vusk/fsmodel/home_link.hpp"

namespace vusk::vuskd::repository {
class Repository;
}

namespace vusk::fsmodel {

// The hash a WATCH line announces: the last "/"-segment of the text after
// "+ ", when it ends in ".H3"; none for any other line.
std::optional<std::string_view> watch_line_hash(std::string_view line);

// One WATCH subscription's lines.
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // Waits for the next line: the line; none once the subscription has
  // ended normally; or what ended it (the home's refusal, a broken
  // connection).
  virtual Result<std::optional<std::string>> next() = 0;
};

// What the task needs of the home: connections and subscriptions.
class SyncHome : public HomeConnector {
 public:
  // Subscribes on `connection` (opened by connect) to WATCH `prefix`, with
  // a channel of `capacity` lines.
  virtual Result<std::unique_ptr<WatchStream>> watch(HomeConnection& connection,
                                                     std::string_view prefix,
                                                     std::size_t capacity) = 0;
};

struct SyncSettings {
  std::string root = "//";
  std::size_t capacity = 256;                  // FUSE 256, NFS 64
  std::chrono::milliseconds pause{1000};       // between cycles
  // The error of a GET answered with something other than a packet; "{}"
  // is the reply kind's debug text.
  std::string non_packet_message = "GET returned non-packet response";
  // The program's log lines.
  std::function<void(const Error&)> on_watch_error;           // "sync: WATCH error: {}"
  std::function<void()> on_stream_ended;                      // "sync: WATCH stream ended"
  std::function<void(std::string_view, const Error&)> on_fetch_error;  // "sync: failed to fetch {}: {}"
  // Pauses between cycles; SyncTask's ends early on stop.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Settings whose callbacks write the program's log lines under
// `log_target`: "sync: WATCH error: {}" (warn), "sync: WATCH stream ended"
// (info), "sync: failed to fetch {}: {}" (warn).
SyncSettings logged_sync_settings(const std::string& log_target, std::string root,
                                  std::size_t capacity, std::string non_packet_message);

// GET "////<hash>" on `fetch` and store the packet in `repo`.
Result<void> fetch_and_store(HomeConnection& fetch, vuskd::repository::Repository& repo,
                             std::string_view hash, std::string_view non_packet_message);

// One cycle; success when the stream ended or the stop flag was seen.
Result<void> run_watch_sync(SyncHome& home, vuskd::repository::Repository& repo,
                            const std::atomic<bool>& stop, const SyncSettings& settings);

// Cycles until the stop flag is set.
void sync_loop_until(SyncHome& home, vuskd::repository::Repository& repo,
                     const std::atomic<bool>& stop, const SyncSettings& settings);

// The sync task on a thread of its own, so that storing fetched packets
// (whole packets, written to the repository with blocking calls) never
// holds up the thread that serves the home connections, nor the front
// end's requests.
class SyncTask {
 public:
  SyncTask(std::shared_ptr<SyncHome> home,
           std::shared_ptr<vuskd::repository::Repository> repository, SyncSettings settings);
  SyncTask(const SyncTask&) = delete;
  SyncTask& operator=(const SyncTask&) = delete;
  // stop(), then waits for the thread. A wait at the home ends only when
  // the home does, or when its connections' runtime shuts down: shut that
  // down first.
  ~SyncTask();

  // Sets the stop flag and ends a pause between cycles at once.
  void stop();

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable woken_;
  std::thread thread_;
};

}  // namespace vusk::fsmodel
