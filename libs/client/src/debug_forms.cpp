/*
 * Produces debug text for Signer variants and target-spec parse errors. Every secret field is
 * printed as kSecretMask, while names such as group, username and ring name are shown quoted with
 * debug_quoted.
 */
#include "vusk/client/debug_forms.hpp"

#include <fmt/format.h>

#include "vusk/common/debug_text.hpp"

namespace vusk::client {
namespace {

// One overload per Signer alternative, used with std::visit, so an alternative without an overload
// fails to compile. The doubled braces are fmt escapes that print literal braces.
struct Describe {
  std::string operator()(const AnyoneSigner&) const {
    return fmt::format("Anyone {{ signing_key: {} }}", kSecretMask);
  }
  std::string operator()(const Ring1Signer& s) const {
    return fmt::format("Ring1 {{ signing_key: {}, ring1_name: {} }}", kSecretMask,
                       debug_quoted(s.ring1_name));
  }
  std::string operator()(const Ring1AdhocSigner& s) const {
    return fmt::format("Ring1Adhoc {{ token: {}, ring1_name: {} }}", kSecretMask,
                       debug_quoted(s.ring1_name));
  }
  std::string operator()(const Ring2Signer& s) const {
    return fmt::format("Ring2 {{ signing_key: {}, group: {} }}", kSecretMask,
                       debug_quoted(s.group));
  }
  std::string operator()(const Ring2AdhocSigner& s) const {
    return fmt::format("Ring2Adhoc {{ group: {}, credential_input: {} }}", debug_quoted(s.group),
                       kSecretMask);
  }
  std::string operator()(const Ring2ContextualSigner& s) const {
    return fmt::format("Ring2Contextual {{ username: {}, password: {} }}",
                       debug_quoted(s.username), kSecretMask);
  }
};

}  // namespace

std::string debug_text(const ParseTargetSpecError& error) {
  return fmt::format("ParseTargetSpecError {{ input: {}, detail: {} }}", debug_quoted(error.input),
                     debug_quoted(error.detail));
}

std::string debug_text(const Signer& signer) { return std::visit(Describe{}, signer.variant()); }

}  // namespace vusk::client
