#include "vusk/nfs/sync.hpp"

#include <chrono>

#include "vusk/common/log.hpp"
#include "vusk/fsmodel/client_home.hpp"
#include "vusk/fsmodel/sync.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::nfs {

std::thread start_sync(client::ViaSpec home, client::Signer signer, std::string root,
                       std::shared_ptr<vuskd::repository::Repository> repository,
                       std::shared_ptr<std::atomic<bool>> stop) {
  static const auto log = vusk::log::get("vusk_nfs::sync");
  fsmodel::SyncSettings settings;
  settings.root = std::move(root);
  settings.capacity = kSyncChannelLines;
  settings.non_packet_message = "expected packet response, got {}";
  settings.on_watch_error = [](const Error& e) {
    vusk::log::warn(*log, "sync: WATCH error: {}", e.message());
  };
  settings.on_stream_ended = [] { vusk::log::info(*log, "sync: WATCH stream ended"); };
  settings.on_fetch_error = [](std::string_view hash, const Error& e) {
    vusk::log::warn(*log, "sync: failed to fetch {}: {}", hash, e.message());
  };
  // The pause between cycles ends early once the service stops.
  settings.sleep = [stop](std::chrono::milliseconds total) {
    const auto until = std::chrono::steady_clock::now() + total;
    while (!stop->load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  auto client_home = std::make_shared<fsmodel::ClientHome>(std::move(home), std::move(signer));
  return std::thread([client_home, repository = std::move(repository), stop,
                      settings = std::move(settings)] {
    fsmodel::sync_loop_until(*client_home, *repository, *stop, settings);
  });
}

}  // namespace vusk::nfs
