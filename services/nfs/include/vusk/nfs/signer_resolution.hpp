#pragma once
// Turning the configured signer text into the Signer that every request to
// the home is signed with. Failures are the start-up's error texts.

#include <string>
#include <string_view>

#include "vusk/client/signer.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/common/result.hpp"

namespace vusk::nfs {

// Binds a "ring2:/<user>|<password>" signer to the root's group and returns
// "ring2:<group>/<user>|<password>"; any other signer text comes back
// unchanged. No connection. Failures in order: "invalid signer: {}",
// "invalid root URC: {}", "ring2:/<user>|<pass> requires a root URC with a
// group", "derive signer for group {}: {}".
Result<std::string, std::string> resolve_contextual_signer(std::string_view signer,
                                                           std::string_view root);

// Connects to the home once, says HELLO and returns the signer as the
// greeting completed it. Failures: "invalid signer: {}", "failed to connect
// for signer resolution: {}", "HELLO failed during signer resolution: {}".
Result<client::Signer, std::string> resolve_signer_key(std::string_view signer,
                                                       const client::ViaSpec& home);

}  // namespace vusk::nfs
