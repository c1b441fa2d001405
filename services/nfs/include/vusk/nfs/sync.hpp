#pragma once
// The sync task: fills the private repository with every version the home
// announces under the root while it runs (WATCH carries no history), by
// the shared model's watch-and-fetch loop over blocking client
// connections. Logs under "vusk_nfs::sync".

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "vusk/client/signer.hpp"
#include "vusk/client/target_spec.hpp"

namespace vusk::vuskd::repository {
class Repository;
}

namespace vusk::nfs {

// Lines a subscription holds before the task takes them.
inline constexpr std::size_t kSyncChannelLines = 64;

// Runs the task on a thread of its own, so its blocking calls never hold
// the connection tasks' worker; the thread ends within about half a
// second of `stop` being set. The caller joins it.
std::thread start_sync(client::ViaSpec home, client::Signer signer, std::string root,
                       std::shared_ptr<vuskd::repository::Repository> repository,
                       std::shared_ptr<std::atomic<bool>> stop);

}  // namespace vusk::nfs
