#pragma once
// The sync task: keeps the in-memory repository filled with what the home
// announces. One cycle opens a watch connection and a fetch connection,
// subscribes to WATCH for the root, and for every "+ " line whose last
// "/"-segment ends in ".H3" fetches that hash ("////<hash>") and stores the
// packet locally as Internal. "- " lines and all other lines are ignored;
// a failed fetch is logged and skipped. After a cycle ends (stream ended
// or failed) the task sleeps one second and starts a new one, until the
// stop flag is set. Calls block; a program runs the task on its own thread
// or task.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  enum class Status { Line, Timeout, Ended };
  // Waits at most `wait` for the next line (into `line`).
  virtual Status next(std::chrono::milliseconds wait, std::string& line) = 0;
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
  std::chrono::milliseconds poll{500};         // how often the stop flag is looked at
  std::chrono::milliseconds pause{1000};       // between cycles
  // The error of a GET answered with something other than a packet; "{}"
  // is the reply kind's debug text.
  std::string non_packet_message = "GET returned non-packet response";
  // The program's log lines.
  std::function<void(const Error&)> on_watch_error;           // "sync: WATCH error: {}"
  std::function<void()> on_stream_ended;                      // "sync: WATCH stream ended"
  std::function<void(std::string_view, const Error&)> on_fetch_error;  // "sync: failed to fetch {}: {}"
  // Sleeps; tests shorten it.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// GET "////<hash>" on `fetch` and store the packet in `repo`.
Result<void> fetch_and_store(HomeConnection& fetch, vuskd::repository::Repository& repo,
                             std::string_view hash, std::string_view non_packet_message);

// One cycle; success when the stream ended or the stop flag was seen.
Result<void> run_watch_sync(SyncHome& home, vuskd::repository::Repository& repo,
                            const std::atomic<bool>& stop, const SyncSettings& settings);

// Cycles until the stop flag is set.
void sync_loop_until(SyncHome& home, vuskd::repository::Repository& repo,
                     const std::atomic<bool>& stop, const SyncSettings& settings);

}  // namespace vusk::fsmodel
