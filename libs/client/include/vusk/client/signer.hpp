#pragma once
// Signer: the identity a client signs with, parsed from a signer text:
//
//   "" or "anyone"                     Anyone (a fresh random key per parse)
//   ring1:<name>|&.<key>.H3            Ring1
//   ring1:<name>|<password>            Ring1Adhoc
//   ring2:<group>|&.<key>.H3           Ring2
//   ring2:<group>/<user>|<password>    Ring2Adhoc (credential input: the
//                                      whole text after "ring2:")
//   ring2:/<user>|<password>           Ring2Contextual (group chosen later)
//
// Key texts are checked for shape only ("&." ... ".H3"); one that does not
// decode fails when something is signed with it.
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vusk/client/error.hpp"
#include "vusk/common/secret.hpp"
#include "vusk/packet/headers.hpp"

namespace vusk::client {

struct Greeting;

struct AnyoneSigner {
  Secret signing_key;
};
struct Ring1Signer {
  std::string ring1_name;
  Secret signing_key;
};
struct Ring1AdhocSigner {
  std::string ring1_name;
  Secret token;  // the password until resolved
};
struct Ring2Signer {
  std::string group;
  Secret signing_key;
};
struct Ring2AdhocSigner {
  std::string group;
  Secret credential_input;  // <group>/<user>|<password>
};
struct Ring2ContextualSigner {
  std::string username;
  Secret password;
};

class Signer {
 public:
  using Variant = std::variant<AnyoneSigner, Ring1Signer, Ring1AdhocSigner, Ring2Signer,
                               Ring2AdhocSigner, Ring2ContextualSigner>;

  // Trims white space, then reads the forms above. Failures, by form:
  //   other text:  "invalid signer format: '{}' (expected ...)"
  //   ring1:       "ring1 signer must contain '|'", "invalid ring1 name: must
  //                be one Location segment", "invalid ring1 name: {}",
  //                "ring1 password cannot be empty"
  //   ring2:/u|s   "ring2 explicit key requires explicit group", "ring2
  //                username cannot be empty", "ring2 password cannot be empty"
  //   ring2:g/u|s  the group rule's message, "invalid ring2 username: ...",
  //                "ring2 password cannot be empty", "ring2 adhoc signer must
  //                be ring2:<group>/<user>|<password>"
  //   ring2:g|s    "group name cannot be empty", the group rule's message,
  //                "ring2 explicit signer must be ring2:<group>|&.<key>.H3"
  //   also "ring2 signer must contain '|'".
  // Every failure is a Packet error with the message above.
  static ClientResult<Signer> parse(std::string_view text);
  // A signer text from a setting that is set (VUSK_SIGNER): as parse, but
  // a text that is empty after trimming names no signer and fails with
  // "invalid signer format: '' (expected ...)" instead of meaning anyone,
  // so a blanked setting never silently drops a login.
  static ClientResult<Signer> parse_setting(std::string_view text);

  static Signer anyone();
  static Signer ring1(std::string_view name, std::string_view signing_key);
  static Signer ring1_adhoc(std::string_view name, std::string_view password);
  static Signer ring2(std::string_view group, std::string_view signing_key);
  static Signer ring2_adhoc(std::string_view group, std::string_view user,
                            std::string_view password);
  static Signer ring2_contextual(std::string_view user, std::string_view password);

  // A contextual signer bound to `group` (which must pass the group rules)
  // becomes Ring2Adhoc with <group>/<user>|<password>; any other signer is
  // returned as it is.
  ClientResult<Signer> derive_for(std::string_view group) const;

  // Turns an adhoc signer into the resolved one, in place: Ring1Adhoc from
  // the greeting's PHC (defaults without one) and Seal-By ("0" included),
  // Ring2Adhoc from its credential input alone. Other signers stay. On
  // failure (a malformed PHC, the Argon2 failure, "adhoc key derivation
  // failed: {}", "ring2 adhoc key derivation failed: {}") the signer is
  // unchanged. The password is wiped once it is resolved.
  ClientResult<void> resolve(const Greeting& greeting);

  // True for Anyone, Ring1 and Ring2: the signers that can seal.
  bool is_resolved() const;

  // The bytes of one request Seal: Group "repo" and Location
  // <repo>/<ring1 name or anyone>/<session id> for anyone and ring1, the
  // signer's group and <repo>/<session id> for ring2; App `command`; TAI
  // now; the extra headers; `data`. Fails (Packet) with "adhoc signer not
  // resolved; call hello() first", "contextual signer not resolved; call
  // derive_for() first", or the Seal writer's message.
  ClientResult<std::string> build_request(std::string_view command, std::string_view data,
                                          const Greeting& greeting,
                                          std::span<const packet::HeaderPair> extra_headers = {}) const;

  // The variant and its names; keys and passwords show as "<redacted>".
  std::string debug() const;

  const Variant& variant() const { return variant_; }

  explicit Signer(Variant variant) : variant_(std::move(variant)) {}
  // A copy holds its own copies of the secrets; each copy wipes its own.
  Signer(const Signer& other);
  Signer(Signer&&) noexcept = default;
  Signer& operator=(const Signer& other);
  Signer& operator=(Signer&&) noexcept = default;
  ~Signer() = default;

 private:
  Variant variant_;
};

}  // namespace vusk::client
