#pragma once
// The sync task: fills the private repository with every version the home
// announces under the root while it runs (WATCH carries no history), by
// the shared model's watch-and-fetch task. Logs under "vusk_nfs::sync".

#include <memory>
#include <string>

namespace vusk::vuskd::repository {
class Repository;
}

namespace vusk::fsmodel {
class FrontEndHome;
}

namespace vusk::nfs {

// Lines a subscription holds before the task takes them.
inline constexpr std::size_t kSyncChannelLines = 64;

// Starts the task on `home`'s thread of its own; `home.end()` ends it.
void start_sync(fsmodel::FrontEndHome& home, std::string root,
                std::shared_ptr<vuskd::repository::Repository> repository);

}  // namespace vusk::nfs
