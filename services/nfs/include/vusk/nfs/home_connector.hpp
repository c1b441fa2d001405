#pragma once
// The model's home over the blocking client: one connection per link,
// opened with the connection's signer and greeted by its first request.

#include <memory>

#include "vusk/client/signer.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/fsmodel/home_link.hpp"

namespace vusk::nfs {

std::shared_ptr<fsmodel::HomeConnector> make_client_home(client::ViaSpec target,
                                                         client::Signer signer);

}  // namespace vusk::nfs
