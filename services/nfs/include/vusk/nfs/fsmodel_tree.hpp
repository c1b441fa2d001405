#pragma once
// The program's VuskTree: the shared filesystem model with this connection's
// handle table. Reads and listings never reach the home; commits do.

#include <memory>

#include "vusk/nfs/embedded.hpp"
#include "vusk/nfs/tree.hpp"

namespace vusk::fsmodel {
class HomeConnector;
}

namespace vusk::nfs {

// `home` null: no home configured.
std::unique_ptr<VuskTree> make_fsmodel_tree(const ConnectionConfig& settings,
                                        std::shared_ptr<fsmodel::HomeConnector> home);
// Writes reach the home through `settings.home_connector` when it is
// set, signed by its signer.
std::unique_ptr<VuskTree> make_fsmodel_tree(const ConnectionConfig& settings);

}  // namespace vusk::nfs
