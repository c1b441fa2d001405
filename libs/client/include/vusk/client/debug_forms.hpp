#pragma once
// Debug texts of connection targets' parse errors and of signers, for
// messages about a value of the wrong form. A signer's secrets (signing
// key, token, credential input, password) never appear: each shows as
// kSecretMask.

#include <string>
#include <string_view>

#include "vusk/client/signer.hpp"
#include "vusk/client/target_spec.hpp"

namespace vusk::client {

inline constexpr std::string_view kSecretMask = "<redacted>";

// ParseTargetSpecError { input: "<input>", detail: "<detail>" }
std::string debug_text(const ParseTargetSpecError& error);

// <Variant> { <field>: <value>, ... } with the fields in the order
// Anyone(signing_key), Ring1(signing_key, ring1_name), Ring1Adhoc(token,
// ring1_name), Ring2(signing_key, group), Ring2Adhoc(group,
// credential_input), Ring2Contextual(username, password); names quoted.
std::string debug_text(const Signer& signer);

}  // namespace vusk::client
