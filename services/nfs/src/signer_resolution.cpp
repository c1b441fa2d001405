/*
 * Resolves signer texts for the NFS service. resolve_contextual_signer binds a contextual ring2
 * signer to the group of the root URC and passes any other signer through unchanged.
 * resolve_signer_key connects to the home with the parsed signer and returns the connection's
 * signer after HELLO. Failures come back as texts naming the step that failed.
 */
#include "vusk/nfs/signer_resolution.hpp"

#include <fmt/format.h>

#include "vusk/client/client.hpp"
#include "vusk/packet/urc.hpp"

namespace vusk::nfs {

namespace {
Unexpected<std::string> text_fail(std::string text) { return Unexpected(std::move(text)); }
}  // namespace

Result<std::string, std::string> resolve_contextual_signer(std::string_view signer,
                                                           std::string_view root) {
  auto parsed = client::Signer::parse(signer);
  if (!parsed) return text_fail(fmt::format("invalid signer: {}", parsed.error().message()));
  // Only the contextual ring2 form needs a root, so any other valid signer is returned exactly as
  // written and the root is never parsed.
  if (!std::holds_alternative<client::Ring2ContextualSigner>(parsed->variant()))
    return std::string(signer);
  auto urc = packet::URC::parse(std::string(root));
  if (!urc) return text_fail(fmt::format("invalid root URC: {}", urc.error().message()));
  const std::string group = urc->parts().group;
  if (group.empty()) return text_fail("ring2:/<user>|<pass> requires a root URC with a group");
  auto bound = parsed->derive_for(group);
  if (!bound)
    return text_fail(fmt::format("derive signer for group {}: {}", group, bound.error().message()));
  // Derivation must yield an ad hoc ring2 signer; its credential input, prefixed with ring2:,
  // becomes the resolved text.
  const auto* adhoc = std::get_if<client::Ring2AdhocSigner>(&bound->variant());
  if (adhoc == nullptr) return text_fail(fmt::format("derive signer for group {}: not bound", group));
  return "ring2:" + adhoc->credential_input;
}

Result<client::Signer, std::string> resolve_signer_key(std::string_view signer,
                                                       const client::ViaSpec& home) {
  auto parsed = client::Signer::parse(signer);
  if (!parsed) return text_fail(fmt::format("invalid signer: {}", parsed.error().message()));
  auto connection = client::connect(home, std::move(*parsed));
  if (!connection)
    return text_fail(
        fmt::format("failed to connect for signer resolution: {}", connection.error().to_string()));
  // The signer is read from the connection only once HELLO has succeeded.
  if (auto greeting = connection->hello(); !greeting)
    return text_fail(
        fmt::format("HELLO failed during signer resolution: {}", greeting.error().to_string()));
  return connection->signer;  // the connection closes here
}

}  // namespace vusk::nfs
