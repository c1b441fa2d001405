#include "vusk/fsmodel/sync.hpp"

#include <thread>

#include <fmt/format.h>

#include "tree_internal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::fsmodel {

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
    return fail(fmt::format(fmt::runtime(non_packet_message), reply.debug));
  }
  return repo.store(reply.bytes, detail::internal());
}

Result<void> run_watch_sync(SyncHome& home, vuskd::repository::Repository& repo,
                            const std::atomic<bool>& stop, const SyncSettings& settings) {
  VUSK_ASSIGN_OR_RETURN(std::unique_ptr<HomeConnection> watch_connection, home.connect());
  VUSK_ASSIGN_OR_RETURN(std::unique_ptr<HomeConnection> fetch_connection, home.connect());
  VUSK_ASSIGN_OR_RETURN(std::unique_ptr<WatchStream> stream,
                        home.watch(*watch_connection, settings.root, settings.capacity));
  std::string line;
  while (!stop.load(std::memory_order_relaxed)) {
    const WatchStream::Status status = stream->next(settings.poll, line);
    if (status == WatchStream::Status::Ended) break;
    if (status == WatchStream::Status::Timeout) continue;
    const std::optional<std::string_view> hash = watch_line_hash(line);
    if (!hash) continue;
    auto stored = fetch_and_store(*fetch_connection, repo, *hash, settings.non_packet_message);
    if (!stored && settings.on_fetch_error) settings.on_fetch_error(*hash, stored.error());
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
    if (stop.load(std::memory_order_relaxed)) return;
    if (settings.sleep) {
      settings.sleep(settings.pause);
    } else {
      std::this_thread::sleep_for(settings.pause);
    }
  }
}

}  // namespace vusk::fsmodel
