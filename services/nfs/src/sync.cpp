/*
 * Starts the home's sync against the repository for root, logging under vusk_nfs::sync with
 * kSyncChannelLines and a format for unexpected responses.
 */
#include "vusk/nfs/sync.hpp"

#include "vusk/fsmodel/client_home.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::nfs {

void start_sync(fsmodel::FrontEndHome& home, std::string root,
                std::shared_ptr<vuskd::repository::Repository> repository) {
  home.start_sync(std::move(repository),
                  fsmodel::logged_sync_settings("vusk_nfs::sync", std::move(root), kSyncChannelLines,
                                                "expected packet response, got {}"));
}

}  // namespace vusk::nfs
