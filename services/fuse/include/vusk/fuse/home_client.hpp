#pragma once
// The home as the filesystem model reaches it: connections of the blocking
// client, one request and one reply at a time. Errors keep the home's
// error word as their code (NOT_FOUND, FORBIDDEN); a transport failure or
// the home's FATAL marks the connection lost.

#include <memory>

#include "vusk/client/signer.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/fsmodel/home_link.hpp"
#include "vusk/fsmodel/signer_resolution.hpp"
#include "vusk/fsmodel/sync.hpp"

namespace vusk::fuse {

// Opens connections to `target` with `signer`; nothing is sent until the
// first request (whose HELLO the client says first).
std::shared_ptr<fsmodel::HomeConnector> make_home_connector(client::ViaSpec target,
                                                            client::Signer signer);

// As make_home_connector, and WATCH subscriptions for the sync task: each
// on a connection of the asynchronous client, driven by the calling thread
// while it waits for a line.
std::shared_ptr<fsmodel::SyncHome> make_sync_home(client::ViaSpec target, client::Signer signer);

// One blocking connection to `target` and its HELLO, for signer resolution.
fsmodel::GreetHome greet_home(client::ViaSpec target);

}  // namespace vusk::fuse
