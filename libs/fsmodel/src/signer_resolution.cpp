/*
 * Turns signer text into a usable signer while keeping secrets out of error messages. A contextual
 * ring2 signer is bound to the group of a root URC and rewritten as a ring2 signer string, while
 * other signers pass through unchanged. resolve_signer_key instead parses the signer and hands it
 * to a greet step supplied by the caller. It reports connection failures apart from HELLO
 * failures.
 */
#include "vusk/fsmodel/signer_resolution.hpp"

#include <string>

#include "vusk/common/fail.hpp"
#include "vusk/common/redact.hpp"
#include "vusk/packet/urc.hpp"

namespace vusk::fsmodel {
namespace {

// A parse failure may echo the whole signer text, password included.
Error signer_error(std::string_view signer_text, const Error& error) {
  std::string message = error.message();
  if (!signer_text.empty()) {
    // Each occurrence of the full signer text is replaced. The search resumes 10 characters on,
    // the length of "<redacted>", so the inserted text is not rescanned.
    for (std::size_t at = message.find(signer_text); at != std::string::npos;
         at = message.find(signer_text, at + 10)) {
      message.replace(at, signer_text.size(), "<redacted>");
    }
  }
  // Secrets that survive the literal replacement are then scrubbed by redact_secrets.
  return Error(ErrorCode::Invalid, "invalid signer: " + redact_secrets(message));
}

}  // namespace

Result<std::string> resolve_contextual_signer(std::string_view signer_text, std::string_view root) {
  auto signer = client::Signer::parse(signer_text);
  if (!signer) return Unexpected(signer_error(signer_text, signer.error().to_error()));
  const auto* contextual = std::get_if<client::Ring2ContextualSigner>(&signer->variant());
  // Signers that are not contextual are returned exactly as given.
  if (!contextual) return std::string(signer_text);
  auto urc = packet::URC::parse(std::string(root));
  if (!urc) return fail(ErrorCode::Invalid, "invalid root URC: {}", urc.error().message());
  const std::string group = urc->parts().group;
  // Binding needs a group, so a root URC without one is an error.
  if (group.empty()) {
    return fail(ErrorCode::Invalid, "ring2:/<user>|<pass> requires a root URC with a group");
  }
  auto bound = signer->derive_for(group);
  if (!bound) {
    return fail(ErrorCode::Invalid, "derive signer for group {}: {}", group,
                redact_secrets(bound.error().message()));
  }
  const auto* adhoc = std::get_if<client::Ring2AdhocSigner>(&bound->variant());
  if (!adhoc) return fail(ErrorCode::Invalid, "derive signer for group {}: not bound", group);
  // The result is the ring2 prefix followed by the credential text of the bound signer.
  return "ring2:" + std::string(adhoc->credential_input.view());
}

Result<client::Signer> resolve_signer_key(std::string_view signer_text, const GreetHome& greet) {
  auto signer = client::Signer::parse(signer_text);
  if (!signer) return Unexpected(signer_error(signer_text, signer.error().to_error()));
  auto greeted = greet(*signer);
  if (!greeted) {
    const GreetFailure& failure = greeted.error();
    // Connection failures and HELLO failures get different message prefixes so the caller can tell
    // them apart.
    if (failure.connect_failed) {
      return fail("failed to connect for signer resolution: {}", failure.error.message());
    }
    return fail("HELLO failed during signer resolution: {}", failure.error.message());
  }
  return std::move(*greeted);
}

}  // namespace vusk::fsmodel
