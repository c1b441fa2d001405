#pragma once
// Turning the configured signer text into the signer a front end uses.
//
// resolve_contextual_signer binds "ring2:/<user>|<password>" to the root's
// group, without a connection. resolve_signer_key, with a home, greets the
// home once so a signer that needs the greeting (a ring1 password) gets
// its key; the program supplies the blocking connect-and-HELLO.
//
// Error texts, in the order they can occur:
//   "invalid signer: {}"
//   "invalid root URC: {}"
//   "ring2:/<user>|<pass> requires a root URC with a group"
//   "derive signer for group {}: {}"
//   "failed to connect for signer resolution: {}"
//   "HELLO failed during signer resolution: {}"
// No text shows a password or key: the signer text is never echoed.

#include <functional>
#include <string>
#include <string_view>

#include "vusk/client/signer.hpp"
#include "vusk/common/result.hpp"

namespace vusk::fsmodel {

// The signer text to use: unchanged unless it is a contextual ring2
// signer, which becomes "ring2:<group>/<user>|<password>".
Result<std::string> resolve_contextual_signer(std::string_view signer_text, std::string_view root);

// What the program does to greet the home: connect with `signer` (a
// failure marked connect_failed) and say HELLO; gives the signer as the
// client holds it after the greeting.
struct GreetFailure {
  bool connect_failed = false;
  Error error;
};
using GreetHome = std::function<Result<client::Signer, GreetFailure>(const client::Signer& signer)>;

// Parses `signer_text` and, through `greet`, completes it at the home.
Result<client::Signer> resolve_signer_key(std::string_view signer_text, const GreetHome& greet);

}  // namespace vusk::fsmodel
